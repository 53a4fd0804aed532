// Symbolic link resolution, and the switch that tells host programs whether
// to ignore symbolic links in the catalog backup.
//
// resolve_path never lets the system follow a link on its behalf.  It walks
// the path one component at a time, examines each prefix with lstat, and
// when a prefix is a link it reads the target with readlink and rewrites the
// path (an absolute target replaces what came before, a relative one is
// joined to the link's directory, the rest of the path goes behind it); then
// it walks the rewritten path again from the root, so that a link inside
// the target is met the same way.  "." and ".." are folded as text while
// walking, and a ".." is applied only after the directory before it was
// examined and found not to be a link, so text folding and the file system
// agree.
//
// Every way out writes the path resolved so far: a component that cannot be
// examined, a link that cannot be read, a loop, or a rewrite that does not
// fit.  The caller cannot tell these from a complete resolution, and does
// not need to: what it gets names a file that is, at worst, missing.
#include "zovodeviv_int.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{

// As the kernel does (ELOOP after 40 links): a link that leads back to
// itself, or one whose rewrite grows the path on every turn, must not keep
// the caller forever.
constexpr int kMaxLinks = 40;

constexpr char kTouchFile[] = "IGNORE_SYMLINK_IN_ZOVODEVIV";

// -1 until the touch file has been looked for, then 1 (ignore symbolic
// links) or 0, for the life of the process.
std::atomic<int> ignore_symlinks{-1};

// The resolved text of one walk: always begins with "/".
class ResolvedText
{
public:
    ResolvedText() { reset(); }

    void reset()
    {
        len_ = 1;
        text_[0] = '/';
        text_[1] = '\0';
    }
    const char *c_str() const { return text_; }
    std::size_t size() const { return len_; }

    void push(char c)
    {
        if (len_ + 1 < sizeof text_) {
            text_[len_++] = c;
            text_[len_] = '\0';
        }
    }

    // Cuts the text back to just after its last "/" (the link's own name
    // goes, its directory stays).
    void cut_to_directory()
    {
        while (len_ > 1 && text_[len_ - 1] != '/')
            len_--;
        text_[len_] = '\0';
    }

    // Removes the last directory name: the text, which ends with "/", ends
    // again just after the "/" before that name.  "/" stays "/".
    void drop_last_directory()
    {
        if (len_ <= 1)
            return;
        len_--;
        cut_to_directory();
    }

    // Appends, or returns false and changes nothing when the text would
    // not fit.
    bool append(const char *s)
    {
        std::size_t n = std::strlen(s);
        if (len_ + n >= sizeof text_)
            return false;
        std::memcpy(text_ + len_, s, n + 1);
        len_ += n;
        return true;
    }

    bool assign(const char *s)
    {
        if (std::strlen(s) >= sizeof text_)
            return false;
        len_ = 0;
        text_[0] = '\0';
        return append(s);
    }

private:
    char text_[KV_WALK_PATH_SIZE];
    std::size_t len_ = 0;
};

enum class Step { examined, follow, stop };

// Skips the "/", "./" and "../" that begin `t`, applying each "../" to
// `res`; returns where the first other component begins.  A "." or ".."
// that ends the text is a name like any other.
const char *fold_dot_components(const char *t, ResolvedText &res)
{
    for (;;) {
        while (*t == '/')
            t++;
        if (t[0] == '.' && t[1] == '/') {
            t += 2;
        } else if (t[0] == '.' && t[1] == '.' && t[2] == '/') {
            t += 3;
            res.drop_last_directory();
        } else {
            return t;
        }
    }
}

// lstat of the first `len` characters of `work` (which is changed and put
// back): stop when it fails, follow when it is a link.
Step examine(char *work, std::size_t len)
{
    char saved = work[len];
    work[len] = '\0';
    struct stat st;
    int rc = lstat(work, &st);
    work[len] = saved;
    if (rc != 0)
        return Step::stop;
    return S_ISLNK(st.st_mode) ? Step::follow : Step::examined;
}

// Rewrites `result`, which ends with the link's own name, for the link at
// the first `len` characters of `work`, with `remainder` (the text after the
// "/" that follows the link, or null at the end of the path) behind it.
// False when the link cannot be read or the rewrite does not fit; `result`
// then still ends with the link's name.
bool follow_link(char *work, std::size_t len, const char *remainder, ResolvedText &result)
{
    // One byte more than a walk path can hold, so that a target too long
    // to follow is seen whole-or-not rather than read cut.
    char target[KV_WALK_PATH_SIZE + 1];
    char saved = work[len];
    work[len] = '\0';
    ssize_t n = readlink(work, target, KV_WALK_PATH_SIZE);
    work[len] = saved;
    if (n < 0 || static_cast<std::size_t>(n) >= KV_WALK_PATH_SIZE)
        return false;
    auto tlen = static_cast<std::size_t>(n);
    target[tlen] = '\0';
    while (tlen > 1 && target[tlen - 1] == '/')
        target[--tlen] = '\0';

    ResolvedText rewritten = result;
    if (target[0] == '/') {
        if (!rewritten.assign(target))
            return false;
    } else {
        rewritten.cut_to_directory();
        if (!rewritten.append(fold_dot_components(target, rewritten)))
            return false;
    }
    if (remainder != nullptr && (!rewritten.append("/") || !rewritten.append(remainder)))
        return false;
    result = rewritten;
    return true;
}

// One walk of `work` from the root into `res`, up to the first link it
// follows (counted in `*links`) or to the end of the path.  True when it
// followed a link: `res` then holds the rewritten path, to be walked again.
bool walk_once(char *work, ResolvedText &res, int *links)
{
    res.reset();
    std::size_t i = 0;
    for (;;) {
        i = static_cast<std::size_t>(fold_dot_components(work + i, res) - work);
        while (work[i] != '\0' && work[i] != '/')
            res.push(work[i++]);
        const char *remainder = work[i] == '/' ? work + i + 1 : nullptr;
        Step step = examine(work, i);
        if (step == Step::examined && remainder != nullptr) {
            res.push('/');
            i++;
        } else {
            if (step != Step::follow || *links >= kMaxLinks ||
                !follow_link(work, i, remainder, res))
                return false;
            ++*links;
            return true;
        }
    }
}

} // namespace

void resolve_path(const char *path, char *result)
{
    char work[KV_WALK_PATH_SIZE];
    Zp_strlcpy(work, path, sizeof work);
    // A relative path is left as it is: resolving it from "/" would name
    // another file, and every caller passes an absolute one.
    if (work[0] != '/') {
        Zp_strlcpy(result, work, KV_WALK_PATH_SIZE);
        return;
    }

    ResolvedText res;
    int links = 0;
    while (walk_once(work, res, &links))
        Zp_strlcpy(work, res.c_str(), sizeof work);
    Zp_strlcpy(result, res.c_str(), KV_WALK_PATH_SIZE);
}

extern "C" int check_symlink_touchfile(void)
{
    int answer = ignore_symlinks.load(std::memory_order_relaxed);
    if (answer != -1)
        return answer;

    int found = read_AD_HOC_config_entry(kv_path::bin_dir, kTouchFile, nullptr, nullptr, 0, nullptr,
                                         KV_SOURCE_NAME, __LINE__) == 0
                    ? 1
                    : 0;
    // Two threads asking first may both look; the first answer stays, and
    // each reports the answer it returns.
    int expected = -1;
    ignore_symlinks.compare_exchange_strong(expected, found, std::memory_order_relaxed);
    answer = ignore_symlinks.load(std::memory_order_relaxed);
    if (answer == 1)
        logmsgf(CB_LOG_WARNING, "check_symlink_touchfile",
                "Found touchfile. Ignoring symlinks in ZovOdeviv. TF=%s%s%s", kv_path::bin_dir, "/",
                kTouchFile);
    logmsgf(CB_LOG_DEBUG, "check_symlink_touchfile", "Ignore symlinks? ANS=%d", answer);
    return answer;
}
