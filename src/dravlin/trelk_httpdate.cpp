/*
 * Turns an HTTP date header into seconds since 1970 and gives 0 for a null pointer or text it
 * cannot read. A cursor walks the text once, left to right; its small readers each take one piece
 * and report failure, upon which the parse ends. The collected fields then go through a range
 * check and day arithmetic. The epoch second itself also comes out as 0, so a caller cannot tell
 * it from a failure.
 */
#include "trelk_core.h"

#include <cstring>

// The three date forms HTTP allows, all in GMT:
//   RFC 1123  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850   "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime   "Sun Nov  6 08:49:37 1994"
// Parsed by hand: no locale, no time zone of the process involved.

namespace {

// Needs NUL-terminated text: the NUL matches none of the readers' character sets, so they stop
// there. Except for literal(), a failed reader may already have moved on, so there is no retrying
// from the same place.
struct Cursor
{
    const char *p;

    void skipSpaces()
    {
        while (*p == ' ' || *p == '\t')
            ++p;
    }

    bool literal(char c)
    {
        if (*p != c)
            return false;
        ++p;
        return true;
    }

    // A run of 1..maxDigits digits.
    bool number(int maxDigits, int *value, int *digits = nullptr)
    {
        int n = 0;
        int v = 0;
        while (n < maxDigits && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            ++p;
            ++n;
        }
        // A longer run is refused, not split: "123" with maxDigits 2 fails at the 3.
        if (n == 0 || (*p >= '0' && *p <= '9'))
            return false;
        *value = v;
        if (digits)
            *digits = n;
        return true;
    }

    bool word(const char **out, int *len)
    {
        const char *start = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
            ++p;
        *out = start;
        *len = int(p - start);
        return *len > 0;
    }

    bool month(int *mon)
    {
        static const char *const names[] = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };
        const char *w;
        int len;
        // Only the three-letter form passes; the word is not NUL-terminated, so its length must be
        // checked before comparing.
        if (!word(&w, &len) || len != 3)
            return false;
        for (int i = 0; i < 12; ++i) {
            if (qstrnicmp(w, names[i], 3) == 0) {
                *mon = i;
                return true;
            }
        }
        return false;
    }

    bool time(int *h, int *m, int *s)
    {
        return number(2, h) && literal(':') && number(2, m) && literal(':') && number(2, s);
    }

    bool gmtAndEnd()
    {
        skipSpaces();
        const char *w;
        int len;
        // The zone is optional: without letters word() fails and the check passes, but "EST" is
        // refused.
        if (word(&w, &len) && !((len == 3 && qstrnicmp(w, "GMT", 3) == 0) || (len == 3 && qstrnicmp(w, "UTC", 3) == 0)))
            return false;
        skipSpaces();
        return *p == '\0';
    }
};

bool isLeap(qint64 y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to a valid date of the proleptic Gregorian calendar (years counted from March so
// that the leap day ends a year).
qint64 daysFromCivil(qint64 y, int mon /*0..11*/, int day)
{
    const int m = mon + 1;
    y -= m <= 2;
    const qint64 era = y / 400;
    const qint64 yoe = y - era * 400;
    // Counts days from 1 March: 6 November gives (153 * 8 + 2) / 5 + 6 - 1 = 250.
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

time_t makeTime(int year, int mon, int day, int h, int m, int s)
{
    static const int lengths[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // Must come before the table lookup below, which relies on mon being 0..11.
    if (year < 1970 || year > 9999 || mon < 0 || mon > 11 || day < 1 || h > 23 || m > 59 || s > 60)
        return 0;
    if (day > lengths[mon] + (mon == 1 && isLeap(year) ? 1 : 0))
        return 0;
    // A leap second, 60, counts as 59.
    const qint64 t = daysFromCivil(year, mon, day) * 86400 + h * 3600 + m * 60 + qMin(s, 59);
    if (sizeof(time_t) < 8 && t > 0x7fffffff)
        return 0;
    return time_t(t);
}

} // namespace

time_t kz_httpdate_parse(const char *date)
{
    if (!date)
        return 0;
    Cursor c { date };
    c.skipSpaces();

    const char *weekday;
    int weekdayLen;
    if (!c.word(&weekday, &weekdayLen))
        return 0;

    int day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0, yearDigits = 0;
    // The comma alone selects the form; the weekday is neither compared with known names nor with
    // the date.
    if (c.literal(',')) {
        c.skipSpaces();
        if (!c.number(2, &day))
            return 0;
        if (c.literal('-')) { // RFC 850: 06-Nov-94
            if (!c.month(&mon) || !c.literal('-') || !c.number(4, &year, &yearDigits))
                return 0;
        } else { // RFC 1123: 06 Nov 1994
            c.skipSpaces();
            if (!c.month(&mon))
                return 0;
            c.skipSpaces();
            if (!c.number(4, &year, &yearDigits))
                return 0;
        }
        c.skipSpaces();
        if (!c.time(&h, &m, &s) || !c.gmtAndEnd())
            return 0;
    } else { // asctime: Nov  6 08:49:37 1994
        c.skipSpaces();
        if (!c.month(&mon))
            return 0;
        c.skipSpaces();
        if (!c.number(2, &day))
            return 0;
        c.skipSpaces();
        if (!c.time(&h, &m, &s))
            return 0;
        c.skipSpaces();
        if (!c.number(4, &year, &yearDigits) || yearDigits != 4)
            return 0;
        c.skipSpaces();
        if (*c.p != '\0')
            return 0;
    }
    // Two digits pivot at 70: 94 becomes 1994, 69 becomes 2069. One or three digits are refused.
    if (yearDigits == 2)
        year += year < 70 ? 2000 : 1900;
    else if (yearDigits != 4)
        return 0;
    return makeTime(year, mon, day, h, m, s);
}
