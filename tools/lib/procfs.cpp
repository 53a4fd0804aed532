#include "procfs.h"

#include "dir_stream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kravncat
{

namespace procfs
{

namespace
{

constexpr std::size_t kFirstBuffer = std::size_t{64} * 1024;

std::vector<std::string> split(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool under(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

std::string proc_path(long pid, const char *entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

LockKind kind_of(const std::string &text)
{
    if (text == "POSIX")
        return LockKind::posix;
    if (text == "OFDLCK")
        return LockKind::ofd;
    if (text == "FLOCK")
        return LockKind::flock;
    if (text == "LEASE" || text == "DELEG")
        return LockKind::lease;
    return LockKind::other;
}

LockMode mode_of(const std::string &text)
{
    if (text == "READ")
        return LockMode::read;
    if (text == "WRITE")
        return LockMode::write;
    return LockMode::other;
}

bool parse_number(const std::string &text, long long *out)
{
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *out = n;
    return true;
}

// An unsigned number in `base` at `*at`, up to `stop` (or the end when
// `stop` is 0); `*at` moves past `stop`.
bool take_unsigned(const char **at, int base, char stop, unsigned long long *out)
{
    const char *start = *at;
    // strtoull would also take blanks and a sign.
    auto c = static_cast<unsigned char>(*start);
    if (base == 16 ? std::isxdigit(c) == 0 : std::isdigit(c) == 0)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(start, &end, base);
    if (errno != 0 || end == start || *end != stop)
        return false;
    *out = n;
    *at = stop == '\0' ? end : end + 1;
    return true;
}

// "fe:00:1234": the device in hexadecimal, the inode in decimal.
bool parse_file(const std::string &text, FileId *out)
{
    const char *at = text.c_str();
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long inode = 0;
    if (!take_unsigned(&at, 16, ':', &major) || !take_unsigned(&at, 16, ':', &minor) ||
        !take_unsigned(&at, 10, '\0', &inode) || major > UINT_MAX || minor > UINT_MAX)
        return false;
    *out = {{static_cast<unsigned>(major), static_cast<unsigned>(minor)}, inode};
    return true;
}

// "98:0": a device in decimal, as mountinfo gives it.
bool parse_device(const std::string &text, Device *out)
{
    const char *at = text.c_str();
    unsigned long long major = 0;
    unsigned long long minor = 0;
    if (!take_unsigned(&at, 10, ':', &major) || !take_unsigned(&at, 10, '\0', &minor) ||
        major > UINT_MAX || minor > UINT_MAX)
        return false;
    *out = {static_cast<unsigned>(major), static_cast<unsigned>(minor)};
    return true;
}

// The rows of each record of one pass, in a form two passes compare by.
using RecordKey = std::pair<LockLine::Key, std::vector<LockLine::Key>>;

RecordKey record_key(const LockRecord &r)
{
    RecordKey k{r.holder.key(), {}};
    for (const LockLine &w : r.waiters)
        k.second.push_back(w.key());
    std::sort(k.second.begin(), k.second.end());
    return k;
}

std::vector<RecordKey> pass_key(const std::vector<LockRecord> &pass)
{
    std::vector<RecordKey> keys;
    keys.reserve(pass.size());
    for (const LockRecord &r : pass)
        keys.push_back(record_key(r));
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

namespace
{

// The whole file, its first read `first` bytes long (0: as long as the
// buffer), and where in it the kernel started walking its list again.
//
// A seq_file read fills the kernel's buffer with whole rows, a page at
// most, and stops filling once it has as much as the read asks for; what
// the read did not take is handed out first by the next one, which then
// walks on from the position where the last fill stopped.  With reads as
// long as the buffer every read is one walk.  A shorter first read makes
// the first walk end at the first row end at or past `first`: so the
// first read's length moves every place where the passes tear.
int read_whole(const std::string &path, std::size_t first, std::string *text,
               std::vector<std::size_t> *restarts)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    std::string buf(kFirstBuffer, '\0');
    std::vector<std::size_t> starts;
    std::size_t used = 0;
    int err = 0;
    for (;;) {
        if (used == buf.size())
            buf.resize(buf.size() * 2);
        std::size_t want = buf.size() - used;
        if (used == 0 && first > 0)
            want = std::min(want, first);
        ssize_t n = read(fd, &buf[used], want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        starts.push_back(used);
        used += static_cast<std::size_t>(n);
    }
    close(fd);
    buf.resize(used);
    if (err != 0)
        return err;
    restarts->clear();
    for (std::size_t i = 1; i < starts.size(); i++) {
        if (i == 1 && first > 0) {
            std::size_t end = buf.find('\n', first - 1);
            if (end != std::string::npos && end + 1 < used)
                restarts->push_back(end + 1);
            continue;
        }
        restarts->push_back(starts[i]);
    }
    *text = std::move(buf);
    return 0;
}

} // namespace

int read_all(const std::string &path, std::string *text)
{
    std::vector<std::size_t> restarts;
    return read_whole(path, 0, text, &restarts);
}

bool vanished_or_denied(int err)
{
    return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM;
}

bool parse_lock_line(const std::string &text, LockLine *out)
{
    std::vector<std::string> f = split(text);
    if (f.empty() || f[0].empty() || f[0].back() != ':')
        return false;
    LockLine l;
    std::size_t at = 1;
    l.waiter = f.size() > 1 && f[1] == "->";
    if (l.waiter)
        at = 2;
    if (f.size() != at + 7)
        return false;
    l.kind_text = f[at];
    l.kind = kind_of(l.kind_text);
    l.mode_text = f[at + 2];
    l.mode = mode_of(l.mode_text);
    long long pid = 0;
    long long start = 0;
    long long end = -1;
    if (!parse_number(f[at + 3], &pid) || !parse_file(f[at + 4], &l.file) ||
        !parse_number(f[at + 5], &start) || (f[at + 6] != "EOF" && !parse_number(f[at + 6], &end)))
        return false;
    l.pid = static_cast<long>(pid);
    l.start = start;
    l.end = end;
    *out = l;
    return true;
}

std::vector<LockRecord> parse_locks(const std::string &text)
{
    return parse_locks(text, {});
}

std::vector<LockRecord> parse_locks(const std::string &text,
                                    const std::vector<std::size_t> &restarts)
{
    // A lock taken elsewhere between two walks moves the rows after it one
    // place on, and the next walk shows again the rows the last one ended
    // with: the records a walk starts with that repeat, in order, the
    // records the walk before it ended with are dropped.
    constexpr std::size_t kMostRepeated = 64;
    std::vector<LockRecord> records;
    std::size_t walk_start = 0; // index in records where the current walk began
    std::vector<std::size_t> walk_starts;
    std::size_t next_restart = 0;
    bool last_kept = false;
    std::size_t at = 0;
    auto drop_repeats = [&]() {
        std::size_t before = walk_start;
        std::size_t after = records.size() - walk_start;
        for (std::size_t k = std::min({before, after, kMostRepeated}); k > 0; k--) {
            bool same = true;
            for (std::size_t i = 0; i < k && same; i++)
                same = record_key(records[walk_start + i]) == record_key(records[before - k + i]);
            if (same) {
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(walk_start),
                              records.begin() + static_cast<std::ptrdiff_t>(walk_start + k));
                return;
            }
        }
    };
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (next_restart < restarts.size() && at >= restarts[next_restart]) {
            // The walk that just ended may have repeated what the one
            // before it ended with.
            drop_repeats();
            walk_start = records.size();
            walk_starts.push_back(walk_start);
            next_restart++;
        }
        std::string row = text.substr(at, end - at);
        at = end + 1;
        LockLine l;
        bool parsed = parse_lock_line(row, &l);
        bool waiter = parsed ? l.waiter : row.find(" -> ") != std::string::npos;
        // A waiter belongs to the lock it follows; one whose lock named no
        // file is dropped with it.
        if (!waiter)
            last_kept = parsed;
        if (!parsed)
            continue;
        if (!waiter)
            records.push_back({l, {}});
        else if (last_kept && !records.empty())
            records.back().waiters.push_back(l);
    }
    drop_repeats();
    for (std::size_t b : walk_starts) {
        std::size_t from = b > kEdgeRows ? b - kEdgeRows : 0;
        std::size_t to = std::min(records.size(), b + kEdgeRows);
        for (std::size_t i = from; i < to; i++)
            records[i].edge = true;
    }
    return records;
}

LockTable agree(const std::vector<std::vector<LockRecord>> &passes)
{
    LockTable t;
    t.passes = static_cast<int>(passes.size());
    if (passes.empty())
        return t;
    if (passes.size() == 1 || pass_key(passes.back()) == pass_key(passes[passes.size() - 2])) {
        t.records = passes.back();
        return t;
    }
    // A torn pass skips or repeats rows only where the kernel walked anew,
    // and repeats right there are already dropped.  A lock that a pass
    // showed away from such a place was held; where another pass does not
    // show it, that pass either tore next to where it would be (its
    // neighbours there are edge rows, or missing too) and it counts as
    // shown, or the lock was taken or let go in between.  Then each lock
    // as many times as the median pass shows it (the lower of the two
    // middle ones): a lock only a few passes held is left out, and one
    // that stayed held is shown however often the passes tore at it.
    t.changing = true;
    struct Place {
        std::size_t pass;
        std::size_t index;
    };
    std::map<LockLine::Key, std::vector<int>> counts;
    std::map<LockLine::Key, const LockLine *> lines;
    std::map<LockLine::Key, Place> clean; // where some pass showed it away from an edge
    // Per pass and key: whether the key is there at an edge (true) or away from one.
    std::vector<std::map<LockLine::Key, bool>> at_edge(passes.size());
    for (std::size_t p = 0; p < passes.size(); p++)
        for (std::size_t i = 0; i < passes[p].size(); i++) {
            const LockRecord &r = passes[p][i];
            LockLine::Key key = r.holder.key();
            std::vector<int> &c = counts[key];
            c.resize(passes.size(), 0);
            c[p]++;
            lines[key] = &r.holder;
            if (!r.edge)
                clean.emplace(key, Place{p, i});
            auto [it, fresh] = at_edge[p].emplace(key, r.edge);
            if (!fresh)
                it->second = it->second && r.edge;
        }
    // Its nearest neighbours of another key on either side, in the pass
    // that showed it away from an edge.
    auto torn_near = [&](std::size_t p, const Place &ref) {
        const std::vector<LockRecord> &shown = passes[ref.pass];
        LockLine::Key own = shown[ref.index].holder.key();
        for (int step : {-1, 1}) {
            std::size_t n = ref.index;
            do
                n += static_cast<std::size_t>(step); // below 0 wraps past the end
            while (n < shown.size() && shown[n].holder.key() == own);
            if (n >= shown.size())
                continue;
            auto it = at_edge[p].find(shown[n].holder.key());
            if (it == at_edge[p].end() || it->second)
                return true;
        }
        return false;
    };
    std::map<LockLine::Key, int> wanted;
    for (auto &[key, c] : counts) {
        if (*std::min_element(c.begin(), c.end()) != *std::max_element(c.begin(), c.end()))
            t.unsettled.push_back(*lines[key]);
        std::vector<int> seen = c;
        if (auto ref = clean.find(key); ref != clean.end())
            for (std::size_t p = 0; p < passes.size(); p++)
                if (seen[p] == 0 && torn_near(p, ref->second))
                    seen[p] = c[ref->second.pass];
        std::sort(seen.begin(), seen.end());
        wanted[key] = seen[(seen.size() - 1) / 2];
    }
    for (std::size_t p = passes.size(); p-- > 0;)
        for (const LockRecord &r : passes[p]) {
            int &left = wanted[r.holder.key()];
            if (left > 0) {
                t.records.push_back(r);
                left--;
            }
        }
    return t;
}

int read_locks(LockTable *out, const std::string &path, int passes)
{
    std::vector<std::vector<LockRecord>> read;
    // Where a pass tears depends on where its reads start: each pass
    // starts at another place in the first page, so that a steady lock
    // near the end of a read in one pass lies inside a read in most others.
    constexpr std::size_t kPhases = 4;
    constexpr std::size_t kPage = 4096;
    for (int i = 0; i < std::max(passes, 1); i++) {
        std::string text;
        std::vector<std::size_t> restarts;
        std::size_t phase = static_cast<std::size_t>(i) % kPhases;
        if (int err = read_whole(path, phase * kPage / kPhases, &text, &restarts); err != 0)
            return err;
        read.push_back(parse_locks(text, restarts));
        if (read.size() >= 2 && pass_key(read.back()) == pass_key(read[read.size() - 2]))
            break;
    }
    *out = agree(read);
    return 0;
}

// ---- mounts ----

std::string unescape_octal(const std::string &text)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
            octal(text[i + 3])) {
            out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                     (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<Mount> parse_mountinfo(const std::string &text)
{
    std::vector<Mount> mounts;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        std::vector<std::string> f = split(row);
        Mount m;
        long long id = 0;
        if (f.size() < 5 || !parse_number(f[0], &id) || !parse_device(f[2], &m.device))
            continue;
        m.id = static_cast<unsigned long long>(id);
        m.point = unescape_octal(f[4]);
        mounts.push_back(m);
    }
    return mounts;
}

Mounts::Mounts()
{
    error_ = load("/proc/self/mountinfo", own_);
}

int Mounts::load(const std::string &path, Table &table)
{
    std::string text;
    if (int err = read_all(path, &text); err != 0)
        return err;
    for (const Mount &m : parse_mountinfo(text))
        table[m.id] = m;
    return 0;
}

std::optional<Device> Mounts::device(unsigned long long id, long pid)
{
    auto found = own_.find(id);
    if (found != own_.end())
        return found->second.device;
    if (pid <= 0)
        return std::nullopt;
    auto table = others_.find(pid);
    if (table == others_.end()) {
        table = others_.emplace(pid, Table()).first;
        load(proc_path(pid, "mountinfo"), table->second);
    }
    found = table->second.find(id);
    if (found == table->second.end())
        return std::nullopt;
    return found->second.device;
}

std::set<Device> Mounts::devices_for(const std::string &dir) const
{
    std::set<Device> out;
    std::size_t longest = 0;
    Device holder;
    for (const auto &[id, m] : own_) {
        if (under(m.point, dir))
            out.insert(m.device);
        bool holds = m.point == "/" || m.point == dir || under(dir, m.point);
        if (holds && m.point.size() >= longest) {
            longest = m.point.size();
            holder = m.device;
        }
    }
    out.insert(holder);
    return out;
}

std::optional<FileId> file_id(const std::string &path, Mounts &mounts, long pid, int *err)
{
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &sx) != 0) {
        *err = errno;
        return std::nullopt;
    }
    FileId id{{sx.stx_dev_major, sx.stx_dev_minor}, sx.stx_ino};
    if ((sx.stx_mask & STATX_MNT_ID) != 0)
        if (std::optional<Device> dev = mounts.device(sx.stx_mnt_id, pid))
            id.device = *dev;
    return id;
}

// ---- processes ----

namespace
{

// The names of a /proc directory's entries that are all digits.
int numbered_entries(const std::string &dir, std::vector<std::string> *out)
{
    DirStream d = open_dir(dir);
    if (!d)
        return errno;
    out->clear();
    int err = 0;
    while (const dirent *e = next_entry(d.get(), &err))
        if (e->d_name[0] != '\0' && std::strspn(e->d_name, "0123456789") == std::strlen(e->d_name))
            out->emplace_back(e->d_name);
    return err;
}

std::string read_or_empty(const std::string &path)
{
    std::string text;
    return read_all(path, &text) == 0 ? text : std::string();
}

} // namespace

int pids(std::vector<long> *out)
{
    std::vector<std::string> names;
    if (int err = numbered_entries("/proc", &names); err != 0)
        return err;
    out->clear();
    for (const std::string &n : names)
        out->push_back(std::strtol(n.c_str(), nullptr, 10));
    return 0;
}

int fds(long pid, std::vector<std::string> *out)
{
    return numbered_entries(proc_path(pid, "fd"), out);
}

std::string comm(long pid)
{
    if (pid <= 0)
        return "";
    std::string text = read_or_empty(proc_path(pid, "comm"));
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::vector<std::string> cmdline(long pid)
{
    std::string text = pid > 0 ? read_or_empty(proc_path(pid, "cmdline")) : std::string();
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos)
            end = text.size();
        argv.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

long parent_of(long pid)
{
    // The command in "(...)" may hold blanks and parentheses: the fields
    // start after the last ')'.
    std::string stat = read_or_empty(proc_path(pid, "stat"));
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> f = split(stat.substr(close + 1));
    return f.size() > 1 ? std::strtol(f[1].c_str(), nullptr, 10) : 0;
}

bool ending(long pid)
{
    // PF_EXITING in the flags field, which the kernel sets before it
    // takes the process's descriptors apart.
    constexpr unsigned long kExiting = 0x4;
    std::string stat = read_or_empty(proc_path(pid, "stat"));
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return true;
    std::vector<std::string> f = split(stat.substr(close + 1));
    if (f.size() < 7)
        return true;
    unsigned long flags = std::strtoul(f[6].c_str(), nullptr, 10);
    return f[0] == "Z" || f[0] == "X" || (flags & kExiting) != 0;
}

std::optional<bool> in_nanosleep(long pid)
{
    // "running": on a processor, so in no call; "-1": not in a system
    // call; else the call's number.
    std::vector<std::string> call = split(read_or_empty(proc_path(pid, "syscall")));
    if (!call.empty() && call[0] == "running")
        return false;
    if (!call.empty() && call[0] != "-1") {
        long nr = std::strtol(call[0].c_str(), nullptr, 10);
        return nr == SYS_clock_nanosleep
#ifdef SYS_nanosleep
               || nr == SYS_nanosleep
#endif
            ;
    }
    std::string wchan = read_or_empty(proc_path(pid, "wchan"));
    if (wchan.empty() || wchan == "0")
        return std::nullopt;
    return wchan.find("nanosleep") != std::string::npos;
}

std::vector<LockLine> fd_locks(long pid, const std::string &fd)
{
    std::vector<LockLine> out;
    std::istringstream in(read_or_empty("/proc/" + std::to_string(pid) + "/fdinfo/" + fd));
    for (std::string row; std::getline(in, row);) {
        LockLine l;
        if (row.rfind("lock:", 0) == 0 && parse_lock_line(row.substr(5), &l) && !l.waiter)
            out.push_back(l);
    }
    return out;
}

std::set<long> description_holders(const LockLine &held)
{
    std::set<long> holders;
    std::vector<long> all;
    if (pids(&all) != 0)
        return holders;
    for (long pid : all) {
        std::vector<std::string> open;
        if (fds(pid, &open) != 0)
            continue;
        for (const std::string &fd : open)
            for (const LockLine &l : fd_locks(pid, fd))
                if (l.key() == held.key())
                    holders.insert(pid);
    }
    return holders;
}

long topmost(const std::set<long> &pids)
{
    for (long pid : pids)
        if (pids.count(parent_of(pid)) == 0)
            return pid;
    return 0;
}

std::optional<bool> same_description(long pid1, int fd1, long pid2, int fd2)
{
    long rc = syscall(SYS_kcmp, static_cast<pid_t>(pid1), static_cast<pid_t>(pid2), KCMP_FILE,
                      static_cast<unsigned long>(fd1), static_cast<unsigned long>(fd2));
    if (rc < 0)
        return std::nullopt;
    return rc == 0;
}

} // namespace procfs

} // namespace kravncat
