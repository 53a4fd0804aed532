// Include lists and the catalog backup session record.
//
// An include list is a chain of heap nodes held through a head and a tail
// pointer that belong to the list's builder; appending goes through the
// tail, so a list of a million paths costs a million constant-time appends.
// A path is tested for existence before anything is allocated for it, and a
// failed allocation never leaves a half-built list behind: the whole list is
// freed and the builder's head and tail are cleared, so a builder that gives
// up has nothing left to free.
#include "zovodeviv_int.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Frees the list and clears the builder's pointers after a failed
// allocation at `line`.
int give_up_list(backup_list **head, backup_list **tail, int line)
{
    free_BACKUP_LIST(*head);
    *head = nullptr;
    *tail = nullptr;
    kv_log_alloc_failure("add_Backup_Include", line);
    return CATBK_ERR_ALLOC;
}

// faccessat without flags follows links and uses the real IDs, as
// access() does, so a dangling link counts as missing either way.
bool exists_at(int dir_fd, const char *probe)
{
    if (dir_fd == AT_FDCWD)
        return access(probe, F_OK) == 0;
    return faccessat(dir_fd, probe, F_OK, 0) == 0;
}

} // namespace

int add_Backup_Include(backup_list **head, backup_list **tail, const char *path, int must_exist)
{
    if (head == nullptr || tail == nullptr || path == nullptr)
        return CATBK_ERR_INVALID;
    return kv_add_include_at(head, tail, AT_FDCWD, path, path, must_exist);
}

int kv_add_include_at(backup_list **head, backup_list **tail, int dir_fd, const char *probe,
                      const char *path, int must_exist)
{
    if (!exists_at(dir_fd, probe)) {
        if (must_exist == 0)
            return CATBK_OK;
        if (kv_verbose())
            logmsgf(CB_LOG_DEBUG, "add_Backup_Include",
                    "Unable to open image header '%s', perhaps removed by cleanup process.", path);
        return CATBK_ERR_NOENT;
    }
    return kv_append_include(head, tail, path, std::strlen(path));
}

int kv_append_include(backup_list **head, backup_list **tail, const char *path, std::size_t len)
{
    auto *node = static_cast<backup_list *>(std::calloc(1, sizeof(backup_list)));
    if (node == nullptr)
        return give_up_list(head, tail, __LINE__);
    node->path = static_cast<char *>(std::malloc(len + 1));
    if (node->path == nullptr) {
        std::free(node);
        return give_up_list(head, tail, __LINE__);
    }
    std::memcpy(node->path, path, len + 1);

    if (*head == nullptr)
        *head = node;
    else
        (*tail)->next = node;
    *tail = node;
    return CATBK_OK;
}

void kv_drop_includes_after(backup_list **head, backup_list **tail, backup_list *mark)
{
    if (mark == nullptr) {
        free_BACKUP_LIST(*head);
        *head = nullptr;
        *tail = nullptr;
        return;
    }
    free_BACKUP_LIST(mark->next);
    mark->next = nullptr;
    *tail = mark;
}

void free_BACKUP_LIST(backup_list *head)
{
    while (head != nullptr) {
        backup_list *next = head->next;
        std::free(head->path);
        std::free(head);
        head = next;
    }
}

db_bkup_session *init_DB_BKUP_SESSION(const char *label, const char *image_name_part,
                                      int backup_time, long caller_value, long start_time,
                                      const char *schedule_type)
{
    if (label == nullptr || image_name_part == nullptr || schedule_type == nullptr)
        return nullptr;
    auto *s = static_cast<db_bkup_session *>(std::calloc(1, sizeof(db_bkup_session)));
    if (s == nullptr)
        return nullptr;
    s->label = strdup(label);
    s->image_name_part = strdup(image_name_part);
    s->backup_time = backup_time;
    s->caller_value = caller_value;
    s->start_time = start_time;
    s->schedule_type = strdup(schedule_type);
    if (s->label == nullptr || s->image_name_part == nullptr || s->schedule_type == nullptr) {
        free_DB_BKUP_SESSION(s);
        return nullptr;
    }
    return s;
}

void free_DB_BKUP_SESSION(db_bkup_session *session)
{
    if (session == nullptr)
        return;
    std::free(session->label);
    std::free(session->image_name_part);
    std::free(session->schedule_type);
    free_BACKUP_LIST(session->list_head);
    std::free(session);
}

int array_contains(const char *text, const char *const *table)
{
    if (table == nullptr)
        return 0;
    for (; *table != nullptr; table++)
        if (std::strcmp(text, *table) == 0)
            return 1;
    return 0;
}

int ends_with(const char *text, const char *suffix)
{
    return kv_ends_with(text, std::strlen(text), suffix) ? 1 : 0;
}

int array_contains_extension(const char *text, const char *const *table)
{
    if (table == nullptr)
        return 0;
    for (; *table != nullptr; table++)
        if (ends_with(text, *table) != 0)
            return 1;
    return 0;
}

int kv_include_failed(const char *context, const char *path, int status)
{
    logmsgf(CB_LOG_ERROR, context, "add_Backup_Include(%s) failed (%d)", path, status);
    return status;
}
