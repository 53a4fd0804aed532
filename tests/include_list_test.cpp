// Include lists, the session record and the string tests of the selection.
#include "kt.h"
#include "zovodeviv_int.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kt::is_alloc_line;

// A list under construction, freed at the end of the test.
struct List {
    // Owns the chain: the destructor frees from here, and `tail` is only a second pointer into the
    // same nodes.
    backup_list *head = nullptr;
    backup_list *tail = nullptr;
    ~List() { free_BACKUP_LIST(head); }

    // Passes both pointers by address, since an addition may change either. By default a missing
    // path is no error; it is just not added.
    int add(const std::string &path, int must_exist = 0)
    {
        return add_Backup_Include(&head, &tail, path.c_str(), must_exist);
    }
    std::vector<std::string> paths() const
    {
        // Copies the texts, so the result can be compared after the list has changed or gone.
        std::vector<std::string> out;
        for (const backup_list *n = head; n != nullptr; n = n->next)
            out.push_back(n->path);
        return out;
    }
    // The tail is the last node of the chain that starts at the head.
    bool well_formed() const
    {
        // An empty list must have no tail either; a leftover tail would point at a freed node.
        if (head == nullptr)
            return tail == nullptr;
        const backup_list *n = head;
        while (n->next != nullptr)
            n = n->next;
        return n == tail;
    }
};

using IncludeList = kt::SandboxTest;

TEST_F(IncludeList, AppendsAtTheTailInOrder)
{
    // The files must exist, because an addition looks for the path and leaves out one that it does
    // not find.
    sb.write("a");
    sb.write("b");
    List l;
    ASSERT_EQ(l.add("a"), CATBK_OK);
    // The first node is head and tail at once.
    EXPECT_EQ(l.head, l.tail);
    EXPECT_EQ(l.head->next, nullptr);
    backup_list *first = l.head;
    ASSERT_EQ(l.add("b"), CATBK_OK);
    ASSERT_EQ(l.add("a"), CATBK_OK); // the same path twice stands twice
    // Later additions go behind the first node, so the head stays where it was.
    EXPECT_EQ(l.head, first);
    EXPECT_EQ(l.paths(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(l.well_formed());
    // Each node owns a copy of the text.
    EXPECT_NE(l.head->path, l.head->next->next->path);
    EXPECT_TRUE(log.empty()) << log.dump();
}

// A missing path leaves the list as it was and is an error only when must_exist is not 0; the 7
// shows that any such value counts. The debug line needs an error and verbosity 5: at 4, or
// without must_exist, nothing is logged.
TEST_F(IncludeList, MissingPaths)
{
    sb.write("file");
    sb.mkdir("dir");
    sb.symlink("file", "good-link");
    // Its target does not exist, so the link is treated like a missing path, while good-link is
    // followed to its file and added.
    sb.symlink("nowhere", "dangling");
    struct Case {
        const char *path;
        int must_exist;
        int verbose;
        int status;
        bool added;
        bool line;
    } cases[] = {
        {"file", 1, 1, CATBK_OK, true, false},
        {"dir", 0, 1, CATBK_OK, true, false},
        {"good-link", 1, 1, CATBK_OK, true, false}, // added under the link's own name
        {"missing", 0, 5, CATBK_OK, false, false},
        {"dangling", 0, 5, CATBK_OK, false, false},
        {"missing", 1, 4, CATBK_ERR_NOENT, false, false},
        {"missing", 1, 5, CATBK_ERR_NOENT, false, true},
        {"dangling", 7, 5, CATBK_ERR_NOENT, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " must_exist " + std::to_string(c.must_exist) +
                     " verbose " + std::to_string(c.verbose));
        set_zirazerurk_verbose(c.verbose);
        log.clear();
        List l;
        // Puts one node in the list first, so that the case can show whether an existing list
        // survives the call.
        sb.write("x");
        ASSERT_EQ(l.add("x"), CATBK_OK);
        backup_list *head = l.head, *tail = l.tail;
        EXPECT_EQ(l.add(c.path, c.must_exist), c.status);
        EXPECT_EQ(l.head, head);
        if (c.added) {
            EXPECT_EQ(l.paths(), (std::vector<std::string>{"x", c.path}));
        } else {
            // Not found means not touched, unlike running out of memory, which releases the whole
            // list.
            EXPECT_EQ(l.tail, tail);
            EXPECT_EQ(l.paths(), (std::vector<std::string>{"x"}));
        }
        // Stays empty for most cases, so the comparison also catches a line that should not be
        // there.
        std::vector<kt::LogLine> expected;
        if (c.line)
            expected.push_back({CB_LOG_DEBUG, "add_Backup_Include",
                                std::string("Unable to open image header '") + c.path +
                                    "', perhaps removed by cleanup process."});
        EXPECT_EQ(log.lines(), expected) << log.dump();
    }
}

TEST_F(IncludeList, NullArgumentsAreRefused)
{
    backup_list *head = nullptr, *tail = nullptr;
    // Each call has just one null argument. The other two use ".", which exists, so the null
    // pointer must be the reason for the status.
    EXPECT_EQ(add_Backup_Include(&head, &tail, nullptr, 0), CATBK_ERR_INVALID);
    EXPECT_EQ(add_Backup_Include(nullptr, &tail, ".", 0), CATBK_ERR_INVALID);
    EXPECT_EQ(add_Backup_Include(&head, nullptr, ".", 0), CATBK_ERR_INVALID);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
}

// Out of memory on the fourth addition, for the node and for the copy, and
// on the first: everything goes, and the next addition starts a new list.
TEST_F(IncludeList, OutOfMemoryReleasesTheWholeList)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "allocation interposition is off under AddressSanitizer";
    sb.write("p");
    struct Case {
        int existing;
        long fail; // within the failing addition: 1 the node, 2 the copy
    } cases[] = {{3, 1}, {3, 2}, {0, 1}, {0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.existing) + " nodes, allocation " + std::to_string(c.fail));
        log.clear();
        // Each addition makes two allocations, the node and the copy.
        kt::AllocScope scope(2 * c.existing + c.fail);
        // Plain pointers instead of a List, because the failing addition itself must free the
        // nodes and set both to null; nothing is left for a destructor.
        backup_list *head = nullptr, *tail = nullptr;
        for (int i = 0; i < c.existing; i++)
            ASSERT_EQ(add_Backup_Include(&head, &tail, "p", 0), CATBK_OK);
        EXPECT_EQ(add_Backup_Include(&head, &tail, "p", 0), CATBK_ERR_ALLOC);
        // Ends the counting before the checks, which allocate memory of their own.
        scope.stop();
        // Proves that the chosen allocation was reached. With 3 nodes and `fail` 2 it is number 2
        // * 3 + 2 = 8, the copy for the fourth addition.
        EXPECT_TRUE(scope.injected());
        // The earlier nodes were made inside the scope as well, so 0 means that they have been
        // freed along with the unfinished one.
        EXPECT_EQ(scope.live(), 0);
        EXPECT_EQ(head, nullptr);
        EXPECT_EQ(tail, nullptr);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].level, CB_LOG_ERROR);
        EXPECT_EQ(log.lines()[0].context, "add_Backup_Include");
        EXPECT_TRUE(is_alloc_line(log.lines()[0].message)) << log.dump();

        // Starts from null pointers, as a caller does after the failure, and shows that adding
        // works again.
        List next;
        ASSERT_EQ(next.add("p"), CATBK_OK);
        EXPECT_EQ(next.paths(), (std::vector<std::string>{"p"}));
        EXPECT_TRUE(next.well_formed());
    }
}

// Both must accept null: List's destructor passes it for an empty list, and the out-of-memory test
// for a session that was never made.
TEST(IncludeListFree, NullIsNothing)
{
    free_BACKUP_LIST(nullptr);
    free_DB_BKUP_SESSION(nullptr);
}

TEST(Session, HoldsCopiesOfTheCallersTexts)
{
    // Writable arrays, so the texts can be changed after the call. The replacements below are no
    // longer than the originals and fit in place.
    char label[] = "label";
    char name[] = "catalog";
    char sched[] = "CINC";
    db_bkup_session *s = init_DB_BKUP_SESSION(label, name, 1234567890, -5L, 42L, sched);
    ASSERT_NE(s, nullptr);
    std::strcpy(label, "xxxxx");
    std::strcpy(name, "yyyyyyy");
    std::strcpy(sched, "FULL");
    EXPECT_STREQ(s->label, "label");
    EXPECT_STREQ(s->image_name_part, "catalog");
    EXPECT_STREQ(s->schedule_type, "CINC");
    EXPECT_EQ(s->backup_time, 1234567890);
    EXPECT_EQ(s->caller_value, -5L);
    EXPECT_EQ(s->start_time, 42L);
    EXPECT_EQ(s->reserved, 0u);
    // A new session starts with an empty list, so both ends are null.
    EXPECT_EQ(s->list_head, nullptr);
    EXPECT_EQ(s->list_tail, nullptr);
    free_DB_BKUP_SESSION(s);

    // Each of the three texts is required, and one null is enough to get no session.
    EXPECT_EQ(init_DB_BKUP_SESSION(nullptr, "n", 0, 0, 0, "FULL"), nullptr);
    EXPECT_EQ(init_DB_BKUP_SESSION("l", nullptr, 0, 0, 0, "FULL"), nullptr);
    EXPECT_EQ(init_DB_BKUP_SESSION("l", "n", 0, 0, 0, nullptr), nullptr);
}

TEST(Session, OutOfMemoryLeavesNothing)
{
    if (!kt::AllocScope::supported())
        GTEST_SKIP() << "allocation interposition is off under AddressSanitizer";
    kt::LogCapture log;
    // Declared outside the lambdas because `run` sets it and `check` looks at it. After `run` the
    // session is already freed, so only the comparison with null is allowed.
    db_bkup_session *s = nullptr;
    auto run = [&] {
        s = init_DB_BKUP_SESSION("l", "n", 1, 2, 3, "FULL");
        free_DB_BKUP_SESSION(s);
    };
    auto check = [&](long n) { EXPECT_EQ(s, nullptr) << n; };
    // The record and three copies.
    EXPECT_EQ(kt::alloc_sweep([] {}, run, check, 4), 4);
    EXPECT_TRUE(log.empty()) << log.dump(); // the caller reports it
}

// Matches whole strings with case: neither "tm" nor "tmp2" is "tmp". A null pointer ends the
// table, and a null table counts as an empty one.
TEST(StringTests, ArrayContains)
{
    const char *const table[] = {"global", "tmp", nullptr};
    const char *const empty[] = {nullptr};
    struct Case {
        const char *text;
        const char *const *table;
        int want;
    } cases[] = {
        {"tmp", table, 1}, {"global", table, 1}, {"tm", table, 0},  {"tmp2", table, 0},
        {"TMP", table, 0}, {"", table, 0},       {"tmp", empty, 0}, {"tmp", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(array_contains(c.text, c.table), c.want) << c.text;
}

// The comparison is at the end only and respects case. A text shorter than the suffix never
// matches, and the empty suffix matches any text, even an empty one.
TEST(StringTests, EndsWith)
{
    struct Case {
        const char *text;
        const char *suffix;
        int want;
    } cases[] = {
        {"a.ior", ".ior", 1}, {".ior", ".ior", 1}, {"a.ior.mgr", ".ior", 0},
        {"a.IOR", ".ior", 0}, {"ior", ".ior", 0},  {"", ".ior", 0},
        {"", "", 1},          {"abc", "", 1},      {"x.ior.mgr", ".ior.mgr", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ends_with(c.text, c.suffix), c.want) << c.text << " / " << c.suffix;
}

// One matching ending is enough: a.ior.mgr fails on ".ior" but matches the second entry.
TEST(StringTests, ArrayContainsExtension)
{
    const char *const endings[] = {".ior", ".ior.mgr", nullptr};
    // The empty string is an ending like any other and matches every text; only the null pointer
    // ends the table.
    const char *const with_empty[] = {".x", "", nullptr};
    struct Case {
        const char *text;
        const char *const *table;
        int want;
    } cases[] = {
        {"a.ior", endings, 1},       {"a.ior.mgr", endings, 1}, {".ior", endings, 1},
        {"a.ior.bak", endings, 0},   {"ior", endings, 0},       {"a.ior", nullptr, 0},
        {"anything", with_empty, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(array_contains_extension(c.text, c.table), c.want) << c.text;
}

} // namespace
