#include "timepoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Runs a Python script (the reference values of these tests come from Python's standard
// library or from arithmetic written here in Python) and returns its output lines.
std::vector<std::string> PythonLines(const char* script, const std::string& args = std::string())
{
    // The array must be writable and local, since mkstemps replaces the six X's in place; the 3 is
    // the length of the ".py" suffix that it has to leave alone.
    char path[] = "/tmp/dovrel_timepoint_XXXXXX.py";
    const int fd = mkstemps(path, 3);
    EXPECT_GE(fd, 0);
    // EXPECT_GE records a failure but does not leave the function, so this return keeps a
    // descriptor of -1 from reaching write and close.
    if (fd < 0) return {};
    const size_t length = std::strlen(script);
    EXPECT_EQ(write(fd, script, length), static_cast<ssize_t>(length));
    close(fd);
    // popen hands this string to a shell, so args is split and interpreted there. The script sees
    // its first word as sys.argv[1].
    const std::string command = std::string("/usr/bin/python3 ") + path + " " + args;
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe != nullptr) {
        std::string line;
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            // fgets delivers at most 4095 characters at a time, so a longer line arrives in pieces
            // and is gathered here until its newline comes. Text after the last newline is not
            // returned, so a script must end its output with one, as print does.
            line += buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                lines.push_back(line);
                line.clear();
            }
        }
        // A failed assert or an exception in the script gives a nonzero exit status, so the
        // consistency checks written in Python count as checks of the calling test.
        EXPECT_EQ(pclose(pipe), 0) << "python reference failed: " << command;
    }
    unlink(path);
    // Callers loop over the result, and an empty result would let such a loop pass without
    // comparing anything.
    EXPECT_FALSE(lines.empty());
    return lines;
}

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
public:
    // Copies the old value before setenv, because the pointer from getenv may no longer be valid
    // once the variable changes. tzset makes the C library take up the new zone at once;
    // localtime_r, for one, is not required to look at TZ by itself.
    explicit ScopedTimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_HadOld = old != nullptr;
        if (m_HadOld) m_Old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        // A variable that was absent has to be removed again, not set to an empty string: the C
        // library treats an empty TZ differently from a missing one.
        if (m_HadOld) {
            setenv("TZ", m_Old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // True when TZ existed on entry, even with an empty value, which m_Old alone could not tell
    // from a missing variable.
    bool m_HadOld = false;
    std::string m_Old;
};

// ---------------------------------------------------------------------------------------------
// Gregorian calendar

const char kGregorianScript[] = R"PY(
import calendar, datetime as dt
# Day counts from Python's datetime: every day 1900..2100 and every 61st day of years 1..9999.
ref = dt.date(2016, 1, 1)
def emit(d):
    left_month = calendar.monthrange(d.year, d.month)[1] - d.day + 1
    left_year = (dt.date(d.year, 12, 31) - d).days + 1
    print("D", d.year, d.month, d.day, (d - ref).days, left_month, left_year)
d = dt.date(1900, 1, 1)
while d <= dt.date(2100, 12, 31):
    emit(d); d += dt.timedelta(days=1)
o = dt.date(1, 1, 1).toordinal()
while o <= dt.date(9999, 12, 31).toordinal():
    emit(dt.date.fromordinal(o)); o += 61
for y in range(1, 10000):
    print("L", y, int(calendar.isleap(y)), *[calendar.monthrange(y, m)[1] for m in range(1, 13)])
)PY";

TEST(GregorianCalendar, DayCountsAndMonthLengthsMatchPython)
{
    size_t days = 0, years = 0;
    for (const std::string& line : PythonLines(kGregorianScript)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // "D" lines carry a date with its counts, "L" lines a year with its leap flag and twelve
        // month lengths. ASSERT stops at the first mismatch, so one wrong rule does not print a
        // failure for thousands of lines.
        if (kind == "D") {
            int y, m, d, since, leftMonth, leftYear;
            in >> y >> m >> d >> since >> leftMonth >> leftYear;
            ASSERT_EQ(GetDaysSince2016(y, m, d), since) << line;
            // The remaining days include the given day itself: 31 January gives 31 - 31 + 1 = 1,
            // and 31 December leaves 1 day in the year.
            ASSERT_EQ(GetDaysLeftInMonth(y, m, d, false), leftMonth) << line;
            ASSERT_EQ(GetDaysLeftInYear(y, m, d, false), leftYear) << line;
            ++days;
        } else {
            int y, leap;
            in >> y >> leap;
            ASSERT_EQ(IsLeapYear(y, false), leap != 0) << line;
            for (int m = 1; m <= 12; ++m) {
                int length;
                in >> length;
                ASSERT_EQ(GetDaysInMonth(y, m, false), length) << line << " month " << m;
            }
            ++years;
        }
    }
    // The daily span 1900..2100 alone gives 201 * 365 + 49 leap days = 73414 lines, so a script
    // that stops early in that span is noticed. The year count is exact, one line for each of
    // 1..9999.
    EXPECT_GT(days, 73000u);
    EXPECT_EQ(years, 9999u);
}

TEST(GregorianCalendar, KnownValues)
{
    EXPECT_EQ(GetDaysSince2016(2016, 1, 1), 0);
    EXPECT_EQ(GetDaysSince2016(2015, 12, 31), -1);
    // 2016 is a leap year, so the next 1 January lies 366 days on; 1 March 2016 is 31 + 29 = 60
    // days after the origin.
    EXPECT_EQ(GetDaysSince2016(2017, 1, 1), 366);
    EXPECT_EQ(GetDaysSince2016(2016, 3, 1), 60);
    // A day beyond its month counts on into the next month.
    EXPECT_EQ(GetDaysSince2016(2016, 2, 30), GetDaysSince2016(2016, 3, 1));
    // February 2015 has 28 days, so day 30 runs two days over and lands on 2 March, where in 2016
    // it lands on 1 March.
    EXPECT_EQ(GetDaysSince2016(2015, 2, 30), GetDaysSince2016(2015, 3, 2));
    EXPECT_TRUE(IsLeapYear(2000, false));
    EXPECT_TRUE(IsLeapYear(2024, false));
    EXPECT_FALSE(IsLeapYear(1900, false));
    EXPECT_FALSE(IsLeapYear(2023, false));
}

// The day count walked step by step as the calendar rules describe it, in Python: from the
// earlier date, whole years (a year not begun on 1 January counts its remaining days, its
// month's rest and the later months up to December), then the months of the later date's year
// one by one (the table repeats above month 12), then the days. For months 1 to 30, days 0 to
// 40 and years 2012 to 2019.
const char kMonthWalkScript[] = R"PY(
import calendar
def length(y, m):
    m = (m - 1) % 12 + 1
    return calendar.monthrange(y, m)[1] if m != 2 else (29 if calendar.isleap(y) else 28)
def left_in_year(y, m, d):
    return length(y, m) - d + 1 + sum(length(y, k) for k in range(m + 1, 13))
def since2016(y, m, d):
    a, b, neg = [2016, 1, 1], [y, m, d], False
    if tuple(a) > tuple(b): a, b, neg = b, a, True
    n = 0
    while a != b:
        if a[0] < b[0]:
            if a[1] == 1 and a[2] == 1: n += 366 if calendar.isleap(a[0]) else 365; a[0] += 1
            else: n += left_in_year(*a); a = [a[0] + 1, 1, 1]
        elif a[1] >= b[1]: n += b[2] - a[2]; a[2] = b[2]
        elif a[2] == 1: n += length(a[0], a[1]); a[1] += 1
        else: n += length(a[0], a[1]) - a[2] + 1; a[1] += 1; a[2] = 1
    return -n if neg else n
for y in range(2012, 2020):
    for m in range(1, 31):
        for d in range(0, 41):
            print(y, m, d, since2016(y, m, d), length(y, m))
)PY";

TEST(Calendar, MonthsAboveTwelveRepeatTheTable)
{
    size_t n = 0;
    for (const std::string& line : PythonLines(kMonthWalkScript)) {
        std::istringstream in(line);
        int y, m, d, since, length;
        in >> y >> m >> d >> since >> length;
        ASSERT_EQ(GetDaysSince2016(y, m, d), since) << line;
        ASSERT_EQ(GetDaysInMonth(y, m, false), length) << line;
        ++n;
    }
    EXPECT_EQ(n, 8u * 30 * 41);

    struct Case {
        int year, month, day;
        int days;         // GetDaysSince2016
        int sameAs[3];    // GregorianToPersian gives the Persian date of this ordinary date
    };
    const Case cases[] = {
        {2016, 13, 1, 366, {2017, 1, 1}},
        {2016, 14, 1, 397, {2017, 2, 1}},
        {2016, 15, 1, 426, {2017, 3, 2}},   // month 14 is a February of 2016: 29 days
        {2016, 25, 1, 732, {2018, 1, 2}},
        {2015, 13, 1, -31, {2015, 12, 1}},  // before 2016 the year ends after its month 13
        {2015, 13, 31, -1, {2015, 12, 31}},
        {2014, 14, 10, -384, {2014, 12, 13}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetDaysSince2016(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
        int y = 0, mo = 0, d = 0, ry = 0, rm = 0, rd = 0;
        ASSERT_TRUE(GregorianToPersian(c.year, c.month, c.day, y, mo, d)) << c.year << "-" << c.month;
        ASSERT_TRUE(GregorianToPersian(c.sameAs[0], c.sameAs[1], c.sameAs[2], ry, rm, rd));
        EXPECT_EQ(std::make_tuple(ry, rm, rd), std::make_tuple(y, mo, d)) << c.year << "-" << c.month << "-" << c.day;
    }

    // Lengths, rests of the month and of the year: month 13 + k is month 1 + k of the same year,
    // with nothing after it in the year.
    for (bool persian : {false, true}) {
        for (int year : {2016, 2017, 1395, 1396}) {
            for (int m = 13; m <= 36; ++m) {
                const int base = (m - 1) % 12 + 1;
                EXPECT_EQ(GetDaysInMonth(year, m, persian), GetDaysInMonth(year, base, persian)) << year << " " << m;
                EXPECT_EQ(GetDaysLeftInMonth(year, m, 3, persian), GetDaysInMonth(year, base, persian) - 2);
                EXPECT_EQ(GetDaysLeftInYear(year, m, 3, persian), GetDaysInMonth(year, base, persian) - 2);
            }
        }
        EXPECT_EQ(GetDaysInMonth(2016, INT_MAX, persian), GetDaysInMonth(2016, (INT_MAX - 1) % 12 + 1, persian));
        EXPECT_EQ(GetDaysLeftInYear(2016, INT_MAX, 1, persian), GetDaysInMonth(2016, (INT_MAX - 1) % 12 + 1, persian));
    }
    EXPECT_EQ(GetDaysInMonth(2016, 14, false), 29);
    EXPECT_EQ(GetDaysInMonth(2015, 26, false), 28);
    EXPECT_EQ(GetDaysInMonth(1395, 24, true), 30);
    EXPECT_EQ(GetDaysInMonth(1396, 24, true), 29);
    // A day beyond such a month's length is refused.
    int y = -7, mo = -7, d = -7;
    EXPECT_FALSE(GregorianToPersian(2016, 14, 30, y, mo, d));
    EXPECT_FALSE(GregorianToPersian(2015, 14, 29, y, mo, d));
    EXPECT_EQ(std::make_tuple(y, mo, d), std::make_tuple(-7, -7, -7));

    // The Persian day steps over such months.
    struct Step {
        _dateInfo from;
        bool forward;
        _dateInfo to;
    };
    const Step steps[] = {
        {_dateInfo(1395, 13, 5), true, _dateInfo(1395, 13, 6)},
        {_dateInfo(1395, 13, 31), true, _dateInfo(1396, 1, 1)},   // month 13 is 31 days long
        {_dateInfo(1395, 24, 30), true, _dateInfo(1396, 1, 1)},   // a twelfth month of a leap year
        {_dateInfo(1396, 24, 29), true, _dateInfo(1397, 1, 1)},
        {_dateInfo(1395, 200, 3), true, _dateInfo(1395, 200, 4)},
        {_dateInfo(1395, 13, 5), false, _dateInfo(1395, 13, 4)},
        {_dateInfo(1395, 13, 1), false, _dateInfo(1395, 12, 30)},  // the last day of month 12
        {_dateInfo(1396, 14, 1), false, _dateInfo(1396, 13, 31)},
        {_dateInfo(1396, 0, 9), false, _dateInfo(1396, 0, 8)},     // no month length needed
        {_dateInfo(1396, 0, 1), false, _dateInfo(1395, 12, 30)},
    };
    for (const Step& st : steps) {
        _dateInfo date = st.from;
        if (st.forward)
            PersianNextDay(date);
        else
            PersianPreviousDay(date);
        EXPECT_EQ(date.OrderValue(), st.to.OrderValue())
            << int(st.from.year) << "-" << int(st.from.month) << "-" << int(st.from.day) << (st.forward ? " +1" : " -1")
            << " gave " << int(date.year) << "-" << int(date.month) << "-" << int(date.day);
    }
}

TEST(Calendar, MonthZeroAndBelowIsRefused)
{
    const int months[] = {0, -1, -11, -12, INT_MIN};
    for (bool persian : {false, true}) {
        for (int m : months) {
            EXPECT_EQ(GetDaysInMonth(2016, m, persian), 0) << m << " persian " << persian;
            EXPECT_EQ(GetDaysLeftInMonth(2016, m, 1, persian), 0) << m << " persian " << persian;
            EXPECT_EQ(GetDaysLeftInYear(2016, m, 1, persian), 0) << m << " persian " << persian;
        }
    }
    for (int m : months) {
        EXPECT_EQ(GetDaysSince2016(2017, m, 1), 0) << m;
        EXPECT_EQ(GetDaysSince2016(2015, m, 1), 0) << m;
        int y = -7, mo = -7, d = -7;
        EXPECT_FALSE(GregorianToPersian(2016, m, 1, y, mo, d)) << m;
        EXPECT_EQ(std::make_tuple(y, mo, d), std::make_tuple(-7, -7, -7)) << m;
    }
    // Days outside the month and years before 1 are refused as well; outputs stay untouched.
    const int badDates[][3] = {{2016, 2, 30}, {2015, 2, 29}, {2016, 4, 31}, {2016, 1, 0},
                               {2016, 1, -1}, {0, 1, 1},    {-5, 6, 1}};
    for (const auto& b : badDates) {
        int y = -7, mo = -7, d = -7;
        EXPECT_FALSE(GregorianToPersian(b[0], b[1], b[2], y, mo, d)) << b[0] << "-" << b[1] << "-" << b[2];
        EXPECT_EQ(std::make_tuple(y, mo, d), std::make_tuple(-7, -7, -7));
    }
    // The next day of a month-0 date would need that month's length: the date stays.
    for (int d : {1, 2, 29, 30, 31}) {
        _dateInfo next(1395, 0, static_cast<uint8_t>(d));
        PersianNextDay(next);
        EXPECT_EQ(next.OrderValue(), _dateInfo(1395, 0, static_cast<uint8_t>(d)).OrderValue());
    }
}

// ---------------------------------------------------------------------------------------------
// Persian calendar

// Two references. "ref" values come from an independent algorithm: the arithmetic 33-year Persian
// calendar as ICU's PersianCalendar computes it (year y is leap when (25y + 11) mod 33 < 8;
// 1 Farvardin of year y is Julian Day 1948320 + 365(y - 1) + floor((8y + 21) / 33)); the script
// checks it against the well-known Nowruz dates 1921-03-21, 1999-03-21, 2016-03-20 and 2025-03-21.
// Its leap years differ from the library's 128-year rule in some years (1403 against 1404, 1436
// against 1437, ...); dates whose day count from 2016-01-01 crosses such a year get "rule" values
// instead: day counting with the library's rule as stated (r(x) = int(x*31/128*100) mod 100,
// y leap when r(y+37) >= 31 and r(y+38) < 31), anchored on 1 Farvardin 1395 = 2016-03-20. Where
// both apply, the script checks that they agree.
const char kPersianScript[] = R"PY(
import bisect, datetime as dt, math, sys
LENGTHS = [31] * 6 + [30] * 5 + [29]
def split(year, index, leap):
    for m in range(12):
        n = LENGTHS[m] + (1 if m == 11 and leap else 0)
        if index < n:
            return (year, m + 1, index + 1)
        index -= n
    raise ValueError
# Independent reference (33-year arithmetic, ICU).
JDN_OF_ORDINAL_0 = 1721425
def leap33(y): return (25 * y + 11) % 33 < 8
def start33(y): return 1948320 + 365 * (y - 1) + (8 * y + 21) // 33 - JDN_OF_ORDINAL_0
def ref33(o):
    y = (o - start33(1)) * 33 // 12053 + 1
    while start33(y + 1) <= o: y += 1
    while start33(y) > o: y -= 1
    return split(y, o - start33(y), leap33(y))
for y, g in ((1300, (1921, 3, 21)), (1378, (1999, 3, 21)), (1395, (2016, 3, 20)), (1404, (2025, 3, 21))):
    assert ref33(dt.date(*g).toordinal()) == (y, 1, 1), y
# The library's rule.
def r(x): return int(math.floor(x * 31 / 128 * 100)) % 100
def leap_rule(y): return r(y + 37) >= 31 and r(y + 38) < 31
FIRST, LAST = 1, 10000
starts = {1395: dt.date(2016, 3, 20).toordinal()}
for y in range(1396, LAST + 1): starts[y] = starts[y - 1] + (366 if leap_rule(y - 1) else 365)
for y in range(1394, FIRST - 1, -1): starts[y] = starts[y + 1] - (366 if leap_rule(y) else 365)
years = list(range(FIRST, LAST + 1)); start_list = [starts[y] for y in years]
def rule(o):
    i = bisect.bisect_right(start_list, o) - 1
    y = years[i]
    return split(y, o - starts[y], leap_rule(y))
differ = [y for y in range(FIRST, LAST + 1) if leap33(y) != leap_rule(y)]
def emit(o):
    d = dt.date.fromordinal(o)
    ref = ref33(o)
    lo, hi = min(ref[0], 1394), max(ref[0], 1394)
    k = bisect.bisect_left(differ, lo)
    if k == len(differ) or differ[k] > hi:
        assert rule(o) == ref, (d, ref, rule(o))
        print("P", d.year, d.month, d.day, *ref, "ref")
    else:
        print("P", d.year, d.month, d.day, *rule(o), "rule")
o = dt.date(1800, 1, 1).toordinal()
while o <= dt.date(2200, 12, 31).toordinal():
    emit(o); o += 1
o = dt.date(700, 1, 1).toordinal()
while o <= dt.date(9999, 12, 31).toordinal():
    emit(o); o += 97
for y in range(1, 4000):
    print("L", y, int(leap_rule(y)))
)PY";

TEST(PersianCalendar, ConversionMatchesReferences)
{
    size_t refCount = 0, ruleCount = 0, leapCount = 0;
    for (const std::string& line : PythonLines(kPersianScript)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "P") {
            int gy, gm, gd, py, pm, pd;
            std::string tag;
            in >> gy >> gm >> gd >> py >> pm >> pd >> tag;
            int y = 0, m = 0, d = 0;
            ASSERT_TRUE(GregorianToPersian(gy, gm, gd, y, m, d)) << line;
            // The expected date is compared the same way for both tags; the tag decides just which
            // counter grows, so the sums below show that both kinds of reference were used.
            ASSERT_EQ(std::make_tuple(y, m, d), std::make_tuple(py, pm, pd)) << line;
            (tag == "ref" ? refCount : ruleCount)++;
        } else {
            int y, leap;
            in >> y >> leap;
            ASSERT_EQ(IsLeapYear(y, true), leap != 0) << line;
            ++leapCount;
        }
    }
    EXPECT_GT(refCount, 55000u);  // Gregorian 1865-03 to 2024-03 at least
    // The script prints each day of 1800..2200 and each 97th day of 700..9999. A floor for each
    // tag catches a change in the script that would send nearly all dates down one branch and
    // leave the other reference untested.
    EXPECT_GT(ruleCount, 50000u);
    EXPECT_EQ(leapCount, 3999u);
}

TEST(PersianCalendar, KnownValuesOfTheRule)
{
    struct Case {
        int gy, gm, gd, py, pm, pd;
    };
    // The dates sit in pairs on both sides of a year's end, so a wrong leap year shows up as a
    // shift of one day. From 2024-03-20 to 2025-03-19 are 365 days, hence 1403 ends on day 29;
    // 1404 runs from 2025-03-20 to 2026-03-20, 366 days, and ends on day 30.
    const Case cases[] = {
        {2016, 1, 1, 1394, 10, 11}, {2016, 3, 19, 1394, 12, 29}, {2016, 3, 20, 1395, 1, 1},
        {2015, 12, 31, 1394, 10, 10}, {2000, 1, 1, 1378, 10, 11},
        // The rule makes 1404 a leap year and not 1403 (where other tables differ).
        {2024, 3, 19, 1402, 12, 29}, {2024, 3, 20, 1403, 1, 1}, {2025, 3, 19, 1403, 12, 29},
        {2025, 3, 20, 1404, 1, 1},   {2026, 3, 20, 1404, 12, 30}, {2026, 3, 21, 1405, 1, 1},
    };
    for (const Case& c : cases) {
        int y = 0, m = 0, d = 0;
        ASSERT_TRUE(GregorianToPersian(c.gy, c.gm, c.gd, y, m, d)) << c.gy << "-" << c.gm << "-" << c.gd;
        EXPECT_EQ(std::make_tuple(y, m, d), std::make_tuple(c.py, c.pm, c.pd))
            << c.gy << "-" << c.gm << "-" << c.gd;
    }
    std::vector<int> leapYears;
    for (int y = 1390; y <= 1410; ++y) {
        if (IsLeapYear(y, true)) leapYears.push_back(y);
    }
    // Worked with the rule in kPersianScript: for 1395, r(1432) = 81 and r(1433) = 5, so it is
    // leap. For 1403, r(1440) = 75 but r(1441) = 99 is not below 31, so it is not. For 1404,
    // r(1441) = 99 and r(1442) = 23, so it is. This makes the gap after 1399 five years instead of
    // four.
    EXPECT_EQ(leapYears, (std::vector<int>{1391, 1395, 1399, 1404, 1408}));
    EXPECT_EQ(GetDaysInMonth(1395, 12, true), 30);
    EXPECT_EQ(GetDaysInMonth(1396, 12, true), 29);
    EXPECT_EQ(GetDaysInMonth(1403, 12, true), 29);
    EXPECT_EQ(GetDaysInMonth(1404, 12, true), 30);
    // The first six months have 31 days and the next five have 30; just the twelfth depends on the
    // leap year, which is why it is checked separately above.
    for (int m = 1; m <= 11; ++m) EXPECT_EQ(GetDaysInMonth(1396, m, true), m <= 6 ? 31 : 30) << m;
    EXPECT_EQ(GetDaysLeftInYear(1395, 1, 1, true), 366);
    EXPECT_EQ(GetDaysLeftInYear(1396, 1, 1, true), 365);
    // Day 11 to 30 of month 10 are 20 days, month 11 has 30 and month 12 of the ordinary year 1394
    // has 29: 20 + 30 + 29 = 79.
    EXPECT_EQ(GetDaysLeftInYear(1394, 10, 11, true), 79);  // 2016-01-01 .. 2016-03-19
    EXPECT_EQ(GetDaysLeftInMonth(1395, 12, 30, true), 1);
}

// Walking day by day must agree with the offset conversion, in both directions and far from
// the epoch (the conversion must not drift by whole years' shortcuts).
TEST(PersianCalendar, DayStepsAgreeWithOffsets)
{
    // This date is 2016-01-01, the day that offset 0 stands for, so after k steps the walked date
    // and the date from offset k must be the same.
    _dateInfo date(1394, 10, 11), before = date;
    for (int k = 1; k <= 450000; ++k) {  // to Persian year 2626
        PersianNextDay(date);
        // Comparing with the previous day at each step also tests the ordering operators across
        // month and year ends, where the day or the month gets smaller while the date grows.
        ASSERT_TRUE(date > before) << k;
        ASSERT_TRUE(date != before) << k;
        int y, m, d;
        PersianDateFromOffset(y, m, d, k);
        // The int casts make a failure print month and day as numbers; as 8-bit values they would
        // appear as characters.
        ASSERT_EQ(std::make_tuple(y, m, d), std::make_tuple(int(date.year), int(date.month), int(date.day))) << k;
        before = date;
    }
    // Starts again from day 0, so the backward walk does not depend on the forward one and its
    // step k matches offset -k.
    date = _dateInfo(1394, 10, 11);
    for (int k = 1; k <= 250000; ++k) {  // to Persian year 710
        PersianPreviousDay(date);
        int y, m, d;
        PersianDateFromOffset(y, m, d, -k);
        ASSERT_EQ(std::make_tuple(y, m, d), std::make_tuple(int(date.year), int(date.month), int(date.day))) << -k;
    }
    // Offsets at the ends of the int range stay valid dates.
    for (int days : {INT_MAX, INT_MIN}) {
        // No reference reaches millions of years away, so this checks the form of the result: a
        // month within 1..12 and a day that exists in that month of the computed year.
        int y, m, d;
        PersianDateFromOffset(y, m, d, days);
        EXPECT_GE(m, 1);
        EXPECT_LE(m, 12);
        EXPECT_GE(d, 1);
        EXPECT_LE(d, GetDaysInMonth(y, m, true));
    }
}

TEST(DateInfo, OrderValue)
{
    static_assert(sizeof(_dateInfo) == 4, "");
    const _dateInfo zero;
    EXPECT_EQ(zero.OrderValue(), 0u);
    _dateInfo a(1395, 1, 1), b;
    b.SetDate(1394, 12, 30);
    // The year fills the upper 16 bits, the month the next 8 and the day the lowest 8: 1395 *
    // 65536 + 1 * 256 + 1 = 91422977. Comparing these values as plain numbers therefore compares
    // dates in time order.
    EXPECT_EQ(a.OrderValue(), 1395u * 65536 + 256 + 1);
    EXPECT_TRUE(a > b);
    EXPECT_FALSE(b > a);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a != _dateInfo(1395, 1, 1));
    // The month outweighs the day: 2 * 256 + 1 = 513 against 1 * 256 + 31 = 287 within the same
    // year.
    EXPECT_TRUE(_dateInfo(1395, 2, 1) > _dateInfo(1395, 1, 31));
}

// ---------------------------------------------------------------------------------------------
// CTimePoint and file times

// File times from Python's datetime: (100-ns count since 1601, seconds since 1970 (floor),
// fraction, UTC fields, day of the week 0 = Sunday).
const char kFileTimeScript[] = R"PY(
import datetime as dt
E, U = dt.datetime(1601, 1, 1), dt.datetime(1970, 1, 1)
cases = [
    (dt.datetime(1601, 1, 1), 0), (dt.datetime(1601, 1, 1), 1), (dt.datetime(1601, 1, 1, 0, 0, 1), 0),
    (dt.datetime(1700, 2, 28, 23, 59, 59, 999999), 9), (dt.datetime(1900, 3, 1, 0, 0, 0), 0),
    (dt.datetime(1950, 6, 15, 12, 34, 56, 789012), 3), (dt.datetime(1969, 12, 31, 23, 59, 59, 999999), 9),
    (dt.datetime(1969, 12, 31, 23, 59, 59), 0), (dt.datetime(1969, 12, 31, 23, 59, 59), 1),
    (dt.datetime(1970, 1, 1), 0), (dt.datetime(1970, 1, 1), 1), (dt.datetime(1970, 1, 1, 0, 0, 1, 500000), 0),
    (dt.datetime(2016, 3, 20, 6, 30, 0, 123456), 7), (dt.datetime(2038, 1, 19, 3, 14, 8), 0),
    (dt.datetime(2106, 2, 7, 6, 28, 16), 5), (dt.datetime(9999, 12, 31, 23, 59, 59, 999999), 9),
]
for d, extra in cases:
    ft = (d - E) // dt.timedelta(microseconds=1) * 10 + extra
    seconds = (d - U) // dt.timedelta(seconds=1)
    print(ft, seconds, ft % 10**7, d.year, d.month, d.day, d.hour, d.minute, d.second, (d.weekday() + 1) % 7)
)PY";

TEST(TimePointFileTime, BeforeAndAfter1970MatchPython)
{
    for (const std::string& line : PythonLines(kFileTimeScript)) {
        std::istringstream in(line);
        unsigned long long ft;
        long long seconds;
        unsigned fraction;
        int y, mo, d, h, mi, s, wday;
        in >> ft >> seconds >> fraction >> y >> mo >> d >> h >> mi >> s >> wday;
        // Catches a line with a missing field or a number too large for its variable, either of
        // which would otherwise leave wrong values in the comparisons below.
        ASSERT_FALSE(in.fail()) << line;
        const CTimePoint tp(_fileTime{ft});
        // Seconds are rounded down, not towards zero, so the fraction is never negative. One tick
        // after 1969-12-31 23:59:59 is second -1 with fraction 1, and the last tick before 1970 is
        // second -1 with fraction 9999999.
        EXPECT_EQ(tp.GetSeconds(), seconds) << line;
        EXPECT_EQ(tp.GetFraction(), fraction) << line;
        // A fraction tick is 100 ns, so 10000 of them make a millisecond and the rest is cut off:
        // 9999999 gives 999.
        EXPECT_EQ(tp.GetMilliseconds(), fraction / 10000) << line;
        EXPECT_EQ(tp.GetUTCYear(), y) << line;
        EXPECT_EQ(tp.GetUTCMonth(), mo) << line;
        EXPECT_EQ(tp.GetUTCDay(), d) << line;
        EXPECT_EQ(tp.GetUTCHour(), h) << line;
        EXPECT_EQ(tp.GetUTCMinute(), mi) << line;
        EXPECT_EQ(tp.GetUTCSecond(), s) << line;
        EXPECT_EQ(tp.GetUTCDayOfWeek(), wday) << line;
        // The way back must restore the count to the very tick, also for moments before 1970,
        // where seconds and fraction have different signs.
        _fileTime back{0};
        ASSERT_TRUE(tp.ToFileTime(back)) << line;
        EXPECT_EQ(back.count, ft) << line;
    }
}

TEST(TimePointFileTime, RangeEnds)
{
    // 1601-01-01 lies 11644473600 s before 1970; times 10^7 ticks this is the count that maps to
    // second 0.
    const CTimePoint epoch(_fileTime{116444736000000000ULL});
    EXPECT_EQ(epoch.GetSeconds(), 0);
    EXPECT_EQ(epoch.GetFraction(), 0u);
    _fileTime ft{0};
    ASSERT_TRUE(epoch.ToFileTime(ft));
    EXPECT_EQ(ft.count, 116444736000000000ULL);

    // The largest count does not fit a signed 64-bit integer, where it would read as -1, so the
    // split into seconds and fraction has to be done unsigned. It yields 1844674407370 whole
    // seconds since 1601 and 9551615 ticks.
    const CTimePoint last(_fileTime{UINT64_MAX});
    EXPECT_EQ(last.GetFraction(), 9551615u);  // 18446744073709551615 mod 10^7
    EXPECT_EQ(last.GetSeconds(), 1844674407370LL - 11644473600LL);
    ASSERT_TRUE(last.ToFileTime(ft));
    EXPECT_EQ(ft.count, UINT64_MAX);

    // Moments outside the file-time range are refused, the output untouched.
    ft.count = 42;
    // Exactly 1601-01-01 is the lowest moment that can be written and gives count 0; one second
    // earlier is refused below.
    EXPECT_TRUE(CTimePoint(static_cast<time_t>(-11644473600LL)).ToFileTime(ft));
    EXPECT_EQ(ft.count, 0u);
    ft.count = 42;
    EXPECT_FALSE(CTimePoint(static_cast<time_t>(-11644473601LL)).ToFileTime(ft));
    // One second beyond the last full one: 1844674407371 * 10^7 exceeds UINT64_MAX by 448385.
    EXPECT_FALSE(CTimePoint(static_cast<time_t>(1844674407371LL - 11644473600LL)).ToFileTime(ft));
    // For INT64_MAX, adding the 11644473600 s up to 1601 no longer fits a signed 64-bit value, and
    // the refusal has to hold there too.
    EXPECT_FALSE(CTimePoint(static_cast<time_t>(INT64_MAX)).ToFileTime(ft));
    EXPECT_FALSE(CTimePoint(static_cast<time_t>(INT64_MIN)).ToFileTime(ft));
    EXPECT_EQ(ft.count, 42u);
}

TEST(TimePoint, DifferenceInMilliseconds)
{
    const uint64_t base = 116444736000000000ULL + 1230000ULL;  // 1970-01-01 00:00:00.123
    struct Case {
        uint64_t a, b;
        // The result has 32 bits, so differences beyond about 24.8 days do not keep their true
        // value; the last case pins down that the low 32 bits remain.
        int32_t diff;
    };
    // Each side's fraction is cut to milliseconds before subtracting. With base at .123, 9999 more
    // ticks still read as .123 and give 0, while a single tick across a millisecond boundary
    // counts as 1, as in the case just before 1970.
    const Case cases[] = {
        {base + 15000000, base, 1500},
        {base, base + 15000000, -1500},
        {base + 9999, base, 0},  // below a millisecond of the fractions
        {116444736000000000ULL + 9990000, 116444736000000000ULL, 999},
        {116444736000000000ULL, 116444736000000000ULL - 1, 1},  // (0 - -1) * 1000 + (0 - 999)
        {116444736000000000ULL, 116444736000000000ULL - 10000000, 1000},  // across 1970
        {base - 20000000000ULL, base - 35000000000ULL, 1500000},  // before 1970
        // 4,294,968 s = 4,294,968,000 ms; its low 32 bits are 704.
        {base + 42949680000000ULL, base, 704},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CTimePoint(_fileTime{c.a}) - CTimePoint(_fileTime{c.b}), c.diff) << c.a << " " << c.b;
    }
}

TEST(TimePoint, PresentTime)
{
    struct timespec before, after;
    // The clock is read on both sides of the constructor, so its seconds must lie between the two
    // readings even when a second passes in between.
    clock_gettime(CLOCK_REALTIME, &before);
    const CTimePoint now;
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(now.GetSeconds(), static_cast<int64_t>(before.tv_sec));
    EXPECT_LE(now.GetSeconds(), static_cast<int64_t>(after.tv_sec));
    EXPECT_LT(now.GetFraction(), 10000000u);
    // The present time is taken in whole milliseconds, so the fraction is a multiple of 10000
    // ticks.
    EXPECT_EQ(now.GetFraction() % 10000u, 0u);
    EXPECT_EQ(CTimePoint(static_cast<time_t>(1458455400)).GetSeconds(), 1458455400);
    EXPECT_EQ(CTimePoint(static_cast<time_t>(1458455400)).GetFraction(), 0u);
}

// The text form: missing fields count as 0 and the C library normalises them. UTC, so the
// values do not depend on the zone; reference seconds from Python's datetime.
TEST(TimePoint, TextWithMissingFields)
{
    ScopedTimeZone zone("UTC0");
    struct Case {
        const char* text;
        long long seconds;
    };
    const Case cases[] = {
        {"2016-03-20 06:30:45", 1458455445},  // datetime(2016,3,20,6,30,45)
        {"2016-03-20 06:30", 1458455400},
        {"2016-03-20", 1458432000},
        {"2016-03", 1456704000},              // day 0: 2016-02-29
        {"2016-13-01 00:00:00", 1483228800},  // month 13: 2017-01-01
        {"1950-06-15 12:34:56", -616850704},
        {"1601-01-01 00:00:00", -11644473600LL},
        {"2016-03-20 24:00:00", 1458518400},  // 2016-03-21 00:00
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CTimePoint(c.text, true).GetSeconds(), c.seconds) << c.text;
    }
    // Unreadable text reads as all fields 0, like the empty text and a null pointer.
    const int64_t empty = CTimePoint("", true).GetSeconds();
    EXPECT_EQ(CTimePoint(nullptr, true).GetSeconds(), empty);
    EXPECT_EQ(CTimePoint("garbage", true).GetSeconds(), empty);
    // Year 0, month 0, day 0 is 30 November of year -1: 366 + 31 + 1 days before 0001-01-01
    // (year 0 is a leap year), which is -62135596800 s.
    EXPECT_EQ(empty, -62135596800LL - (366 + 31 + 1) * 86400LL);
    // A year the conversion cannot represent gives the C library's error value.
    EXPECT_EQ(CTimePoint(INT_MIN, 1, 1, 0, 0, 0, true).GetSeconds(), -1);
    // A struct tm stores the year minus 1900 and the month minus 1, and for INT_MIN neither result
    // fits an int. Such fields have to end in -1 both as UTC and as local time. A caller cannot
    // tell this error from the real moment one second before 1970.
    EXPECT_EQ(CTimePoint(INT_MIN, INT_MIN, 1, 0, 0, 0, false).GetSeconds(), -1);
    EXPECT_EQ(CTimePoint(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, true).GetSeconds(), -1);
    EXPECT_EQ(CTimePoint(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, false).GetSeconds(), -1);
}

// ---------------------------------------------------------------------------------------------
// Local time under two zones set here (POSIX rules, so no zone database is needed).

// Reference offsets written from the zone rules in Python; for each instant: seconds, local
// fields, day of week, offset, whether the local fields name two instants, UTC fields.
const char kZoneScript[] = R"PY(
import datetime as dt, sys
U = dt.datetime(1970, 1, 1)
def nth_sunday(y, m, n):
    d = dt.date(y, m, 1)
    return d + dt.timedelta(days=(6 - d.weekday()) % 7 + 7 * (n - 1))
def offset_est5edt(ts):
    # EST5EDT,M3.2.0,M11.1.0: UTC-4 from the second Sunday of March 02:00 standard time to the
    # first Sunday of November 02:00 daylight time, else UTC-5. (The C library applies a rule
    # string only from 1970 on, so the earlier instants below lie in standard time.)
    u = U + dt.timedelta(seconds=ts)
    y = (u - dt.timedelta(hours=5)).year
    start = dt.datetime.combine(nth_sunday(y, 3, 2), dt.time(2)) + dt.timedelta(hours=5)
    end = dt.datetime.combine(nth_sunday(y, 11, 1), dt.time(2)) + dt.timedelta(hours=4)
    return -4 * 3600 if start <= u < end else -5 * 3600
def offset_plus0530(ts): return 5 * 3600 + 30 * 60
offset = {"est5edt": offset_est5edt, "plus0530": offset_plus0530}[sys.argv[1]]
instants = [
    dt.datetime(1601, 1, 1), dt.datetime(1900, 1, 1, 4, 59, 59), dt.datetime(1950, 1, 15, 12, 0, 0),
    dt.datetime(1969, 12, 31, 23, 59, 59), dt.datetime(1970, 1, 1), dt.datetime(2016, 1, 1, 4, 59, 59),
    dt.datetime(2016, 1, 1, 5, 0, 0), dt.datetime(2016, 3, 13, 6, 59, 59), dt.datetime(2016, 3, 13, 7, 0, 0),
    dt.datetime(2016, 11, 6, 5, 59, 59), dt.datetime(2016, 11, 6, 6, 0, 0), dt.datetime(2016, 11, 6, 7, 0, 0),
    dt.datetime(2016, 12, 31, 18, 29, 59), dt.datetime(2016, 12, 31, 18, 30, 0), dt.datetime(2024, 2, 29, 12, 0, 0),
    dt.datetime(2038, 1, 19, 3, 14, 8), dt.datetime(2100, 12, 31, 23, 59, 59),
]
for u in instants:
    ts = (u - U) // dt.timedelta(seconds=1)
    off = offset(ts)
    local = u + dt.timedelta(seconds=off)
    naive = (local - U) // dt.timedelta(seconds=1)
    matches = [o for o in (-5 * 3600, -4 * 3600, 19800) if offset(naive - o) == o]
    print(ts, local.year, local.month, local.day, local.hour, local.minute, local.second,
          (local.weekday() + 1) % 7, off, int(len(matches) > 1),
          u.year, u.month, u.day, u.hour, u.minute, u.second, (u.weekday() + 1) % 7)
)PY";

// The first string is the TZ value, the second the key that picks the same zone in kZoneScript;
// the two must describe the same rules. Just the key goes onto the command line, since the < and >
// of a TZ value would be redirections to the shell.
class TimePointZone : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(TimePointZone, LocalAndUtcFieldsMatchPython)
{
    // Must be set before the first CTimePoint below is asked for local fields, and stays in force
    // until the test ends.
    ScopedTimeZone zone(GetParam().first);
    size_t ambiguous = 0, lines = 0;
    for (const std::string& line : PythonLines(kZoneScript, GetParam().second)) {
        std::istringstream in(line);
        long long ts;
        int y, mo, d, h, mi, s, wday, off, amb, uy, umo, ud, uh, umi, us, uwday;
        in >> ts >> y >> mo >> d >> h >> mi >> s >> wday >> off >> amb >> uy >> umo >> ud >> uh >> umi >> us >> uwday;
        ASSERT_FALSE(in.fail()) << line;
        ++lines;
        const CTimePoint tp(static_cast<time_t>(ts));
        EXPECT_EQ(tp.GetYear(), y) << line;
        EXPECT_EQ(tp.GetMonth(), mo) << line;
        EXPECT_EQ(tp.GetDay(), d) << line;
        EXPECT_EQ(tp.GetHour(), h) << line;
        EXPECT_EQ(tp.GetMinute(), mi) << line;
        EXPECT_EQ(tp.GetSecond(), s) << line;
        EXPECT_EQ(tp.GetDayOfWeek(), wday) << line;
        EXPECT_EQ(tp.GetUTCYear(), uy) << line;
        EXPECT_EQ(tp.GetUTCMonth(), umo) << line;
        EXPECT_EQ(tp.GetUTCDay(), ud) << line;
        EXPECT_EQ(tp.GetUTCHour(), uh) << line;
        EXPECT_EQ(tp.GetUTCMinute(), umi) << line;
        EXPECT_EQ(tp.GetUTCSecond(), us) << line;
        EXPECT_EQ(tp.GetUTCDayOfWeek(), uwday) << line;

        // Local file time: the count shifted by the offset in force at that moment.
        const uint64_t ft = static_cast<uint64_t>(ts + 11644473600LL) * 10000000ULL + 1234567ULL;
        // The count carries .1234567 s, which shows that the shift to local time leaves the
        // fraction as it is.
        const CTimePoint fromFile(_fileTime{ft});
        _fileTime local{0};
        // At 1601-01-01 UTC, five hours west of UTC, the local time lies before 1601 and has no
        // file time, so a refusal is accepted there. Otherwise the call must succeed.
        ASSERT_TRUE(fromFile.ToLocalFileTime(local) || ts + off < -11644473600LL) << line;
        if (ts + off >= -11644473600LL) {
            // The unsigned difference wraps for zones west of UTC, and the cast turns it back into
            // a negative number: -18000 s becomes -180000000000 ticks.
            EXPECT_EQ(static_cast<int64_t>(local.count - ft), static_cast<int64_t>(off) * 10000000) << line;
        }

        // Back from fields: UTC always; local where the fields name one instant.
        EXPECT_EQ(CTimePoint(uy, umo, ud, uh, umi, us, true).GetSeconds(), ts) << line;
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", uy, umo, ud, uh, umi, us);
        EXPECT_EQ(CTimePoint(text, true).GetSeconds(), ts) << line;
        // Local fields cannot choose between two instants: 01:00:00 on 6 November 2016 is 05:00:00
        // UTC in daylight time and 06:00:00 UTC in standard time. The UTC round trips above have
        // already run for this line.
        if (amb) {
            ++ambiguous;
            continue;
        }
        EXPECT_EQ(CTimePoint(y, mo, d, h, mi, s, false).GetSeconds(), ts) << line;
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        EXPECT_EQ(CTimePoint(text, false).GetSeconds(), ts) << line;
    }
    // One line for each instant listed in kZoneScript; adding one there means raising this number.
    EXPECT_EQ(lines, 17u);
    if (std::string(GetParam().second) == "est5edt") {
        EXPECT_EQ(ambiguous, 2u);  // 01:59:59 daylight and 01:00:00 standard time on 6 November
    }
}

// In a POSIX zone string the offset counts westwards, so "-5:30" means 5 h 30 min ahead of UTC.
// The test name uses the key because GoogleTest accepts just letters, digits and underscores in
// it, which a TZ value breaks.
INSTANTIATE_TEST_SUITE_P(TwoZones, TimePointZone,
                         ::testing::Values(std::make_pair("EST5EDT,M3.2.0,M11.1.0", "est5edt"),
                                           std::make_pair("<+0530>-5:30", "plus0530")),
                         [](const auto& info) { return std::string(info.param.second); });

// ---------------------------------------------------------------------------------------------
// The system clock. Only ever called without the privilege to set the clock, in a child process.

bool EffectiveCapabilitiesEmpty()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is a hexadecimal mask that starts after the 7 characters of "CapEff:". Finding
        // nothing but zeros and blanks means that no capability is in effect.
        if (line.rfind("CapEff:", 0) == 0) return line.find_first_not_of("0\t ", 7) == std::string::npos;
    }
    // Without a readable CapEff line the answer is no, so the caller skips the test instead of
    // trying to set the clock with unknown rights.
    return false;
}

TEST(SystemClock, RefusalsAreReported)
{
    // Giving up user and group rights cannot be undone, so it happens in a child and the test
    // process keeps its own. The child leaves through _exit, which skips the exit handlers and
    // buffered output it inherited.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Groups are dropped before the user, because after setuid the process would no longer be
        // allowed to change them. Status 77 tells the parent to skip.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        // Also covers a process that is not root but still holds capabilities, which the user
        // check above does not see.
        if (!EffectiveCapabilitiesEmpty()) _exit(77);
        // The present time is passed, so that the clock would barely move if the call did succeed.
        time_t t = time(nullptr);
        struct tm now;
        gmtime_r(&t, &now);
        errno = 0;
        if (SetSystemTimeFields(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, static_cast<uint16_t>(now.tm_hour),
                                static_cast<uint16_t>(now.tm_min), static_cast<uint16_t>(now.tm_sec))) {
            _exit(1);
        }
        // errno was cleared before the call, so EPERM here comes from the refused attempt and not
        // from an earlier failure.
        if (errno != EPERM) _exit(2);
        // Each row has one field out of range. The expected error is EINVAL although the process
        // may not set the clock either, so the fields must be checked before the attempt is made;
        // otherwise EPERM would come back. Second 60 is refused too, so leap seconds are not
        // accepted.
        const int bad[][6] = {{2016, 2, 30, 0, 0, 0}, {2016, 13, 1, 0, 0, 0}, {2016, 0, 1, 0, 0, 0},
                              {2016, 1, 0, 0, 0, 0},  {2016, 1, 1, 24, 0, 0}, {2016, 1, 1, 0, 60, 0},
                              {2016, 1, 1, 0, 0, 60}, {1600, 1, 1, 0, 0, 0},  {30828, 1, 1, 0, 0, 0}};
        for (const auto& b : bad) {
            errno = 0;
            if (SetSystemTimeFields(b[0], b[1], b[2], static_cast<uint16_t>(b[3]), static_cast<uint16_t>(b[4]),
                                    static_cast<uint16_t>(b[5])) ||
                errno != EINVAL) {
                _exit(3);
            }
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read, so this is settled before the value
    // is used.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop the privilege to set the clock";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: set without privilege, 2: wrong errno, 3: bad field not refused";
}

}  // namespace
