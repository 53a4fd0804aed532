// Local midnight.
#include "kravnbase.h"

namespace
{

bool same_day(const struct tm &a, const struct tm &b)
{
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

bool day_of(time_t t, struct tm &out)
{
    return localtime_r(&t, &out) != nullptr;
}

} // namespace

// mktime of 00:00:00 is right on almost every day, but not where the clock
// jumps over midnight (the day then begins at 01:00) or where a zone's
// offset changes by a whole day; the answer is checked, and when it is not
// the first second of t's local day, that second is searched for.
extern "C" time_t get_midnight(time_t t)
{
    struct tm day;
    if (!day_of(t, day))
        return t - t % 86400;

    struct tm start = day;
    start.tm_hour = 0;
    start.tm_min = 0;
    start.tm_sec = 0;
    start.tm_isdst = -1;
    time_t guess = mktime(&start);

    struct tm g, before;
    if (guess != static_cast<time_t>(-1) && guess <= t && day_of(guess, g) && same_day(g, day) &&
        day_of(guess - 1, before) && !same_day(before, day))
        return guess;

    // The first second of the day lies within the 49 hours before t (a day
    // is at most 25 hours long, and t is inside it); binary search for it.
    time_t lo = t - time_t{49} * 3600; // not in t's day
    time_t hi = t;                     // in t's day
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        struct tm m;
        if (day_of(mid, m) && same_day(m, day))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}
