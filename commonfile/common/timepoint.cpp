#include "timepoint.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <time.h>

namespace {

const int64_t kUnitsPerSecond = 10000000;

// Fills a broken-down time from calendar fields; false when the year or the month cannot be
// represented in it.
bool FieldsToTm(int year, int month, int day, int hour, int minute, int second, struct tm& t) {
    // Widened to 64 bits before subtracting, so a year or month near INT_MIN cannot overflow. The
    // month needs no upper check, since month - 1 always fits when month is an int.
    int64_t tmYear = static_cast<int64_t>(year) - 1900;
    int64_t tmMon = static_cast<int64_t>(month) - 1;
    if (tmYear < INT_MIN || tmYear > INT_MAX || tmMon < INT_MIN) return false;
    t = tm();
    t.tm_year = static_cast<int>(tmYear);
    t.tm_mon = static_cast<int>(tmMon);
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value makes mktime work out for itself whether daylight saving applies at that
    // local time.
    t.tm_isdst = -1;
    return true;
}

int64_t FieldsToSeconds(int year, int month, int day, int hour, int minute, int second,
                        bool utc) {
    struct tm t;
    // -1 is also the real moment one second before 1970, so the stored seconds alone do not tell a
    // failure from that time.
    if (!FieldsToTm(year, month, day, hour, minute, second, t)) return -1;
    return static_cast<int64_t>(utc ? timegm(&t) : mktime(&t));
}

// Days from 1970-01-01 to the first day of the Gregorian year and month (proleptic calendar).
int64_t DaysFromCivil(int64_t y, int64_t m) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the counted year. For 2016-01 this gives y = 2015, era 5, yoe 15, mp 10, doy 306, doe
    // 5784 and a result of 16801 days.
    y -= m <= 2;
    // The - 399 makes the division round down for negative years: y = -1 gives era -1 and yoe 399,
    // so yoe stays within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // Days before month mp, counted from March = 0: April (mp 1) gives 155 / 5 = 31, May (mp 2)
    // gives 308 / 5 = 61.
    const int64_t doy = (153 * mp + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

const int kGregorianMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int kPersianMonthDays[12] = {31, 31, 31, 31, 31, 31, 30, 30, 30, 30, 30, 29};

// The Persian calendar repeats its leap years every 128 years (31 leap years in each cycle).
const int64_t kPersianCycleYears = 128;
const int64_t kPersianCycleDays = 128 * 365 + 31;

// Each year adds 31/128 of a day, and a year is leap when the running fraction, in hundredths,
// wraps round during it. For 1395, x = 1432 gives 346.81 (r = 81) and 1433 gives 347.05 (r = 5),
// so it is leap; 1394 goes from 57 to 81 and is not.
bool PersianLeap(int64_t year) {
    const int64_t x = year + 37;
    auto r = [](int64_t v) {
        const double scaled = static_cast<double>(v) * 31 / 128 * 100;  // exact in double
        const int64_t whole = static_cast<int64_t>(std::floor(scaled));
        // The remainder of a negative number is negative in C++, so 100 is added back: v = -1
        // gives whole = -25 and a result of 75.
        const int64_t rem = whole % 100;
        return rem < 0 ? rem + 100 : rem;
    };
    return r(x) >= 31 && r(x + 1) < 31;
}

int PersianYearDays(int64_t year) { return PersianLeap(year) ? 366 : 365; }

// The month must already be within 1..12, because it indexes the table unchecked.
int PersianMonthDays(int64_t year, int month) {
    if (month == 12 && PersianLeap(year)) return 30;
    return kPersianMonthDays[month - 1];
}

// Day index within the Persian year (0 = 1 Farvardin) of 1394-10-11 = 2016-01-01.
const int64_t kPersianEpochYear = 1394;
const int64_t kPersianEpochDayOfYear = 6 * 31 + 3 * 30 + 10;

}  // namespace

// ---------------------------------------------------------------------------------------------
// CTimePoint

CTimePoint::CTimePoint(const _fileTime& fileTime) {
    tzset();
    // Splitting off the remainder while the count is still unsigned keeps the fraction
    // non-negative before 1970 too. A count 100 ns short of 1970 becomes -1 seconds with fraction
    // 9,999,999.
    const uint64_t fraction = fileTime.count % static_cast<uint64_t>(kUnitsPerSecond);
    const uint64_t whole = (fileTime.count - fraction) / static_cast<uint64_t>(kUnitsPerSecond);
    m_Seconds = static_cast<int64_t>(whole) - TIMEPOINT_EPOCH_DIFF_SECONDS;
    m_Fraction = static_cast<uint32_t>(fraction);
}

CTimePoint::CTimePoint(int year, int month, int day, int hour, int minute, int second, bool utc) {
    tzset();
    m_Seconds = FieldsToSeconds(year, month, day, hour, minute, second, utc);
    m_Fraction = 0;
}

CTimePoint::CTimePoint(const char* text, bool utc) {
    tzset();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text != nullptr) {
        // Scanning stops at the first mismatch and the remaining fields stay 0. "2016-01-05" means
        // midnight, while "2016-01" has day 0, which normalises to 2015-12-31.
        std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second);
    }
    m_Seconds = FieldsToSeconds(year, month, day, hour, minute, second, utc);
    m_Fraction = 0;
}

CTimePoint::CTimePoint() {
    tzset();
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    m_Seconds = static_cast<int64_t>(now.tv_sec);
    // Cuts down to whole milliseconds, then scales to 100-ns units: 123456789 ns becomes 123, then
    // 1230000.
    m_Fraction = static_cast<uint32_t>(now.tv_nsec / 1000000) * 10000u;
}

CTimePoint::CTimePoint(time_t seconds) : m_Seconds(static_cast<int64_t>(seconds)), m_Fraction(0) {
    tzset();
}

bool CTimePoint::ToFileTime(_fileTime& out) const {
    // These bounds keep the sum below from being negative or overflowing; the next check does the
    // same for the multiplication, with room left for the fraction.
    if (m_Seconds < -TIMEPOINT_EPOCH_DIFF_SECONDS ||
        m_Seconds > INT64_MAX - TIMEPOINT_EPOCH_DIFF_SECONDS) {
        return false;
    }
    const uint64_t whole = static_cast<uint64_t>(m_Seconds + TIMEPOINT_EPOCH_DIFF_SECONDS);
    if (whole > (UINT64_MAX - m_Fraction) / static_cast<uint64_t>(kUnitsPerSecond)) return false;
    out.count = whole * static_cast<uint64_t>(kUnitsPerSecond) + m_Fraction;
    return true;
}

bool CTimePoint::ToLocalFileTime(_fileTime& out) const {
    struct tm local;
    if (!Fields(false, local)) return false;
    const int64_t offset = static_cast<int64_t>(local.tm_gmtoff);
    if ((offset > 0 && m_Seconds > INT64_MAX - offset) ||
        (offset < 0 && m_Seconds < INT64_MIN - offset)) {
        return false;
    }
    // The offset (3600 for a zone one hour ahead of UTC) is added to a copy, so ToFileTime applies
    // its own range checks and keeps the fraction.
    CTimePoint shifted(*this);
    shifted.m_Seconds += offset;
    return shifted.ToFileTime(out);
}

bool CTimePoint::Fields(bool utc, struct tm& out) const {
    const time_t seconds = static_cast<time_t>(m_Seconds);
    out = tm();
    const bool ok = utc ? gmtime_r(&seconds, &out) != nullptr : localtime_r(&seconds, &out) != nullptr;
    if (!ok) out = tm();
    return ok;
}

#define TIMEPOINT_FIELD(name, utc, expr)  \
    int CTimePoint::name() const {        \
        struct tm t;                      \
        if (!Fields(utc, t)) return 0;    \
        return expr;                      \
    }

TIMEPOINT_FIELD(GetYear, false, t.tm_year + 1900)
TIMEPOINT_FIELD(GetMonth, false, t.tm_mon + 1)
TIMEPOINT_FIELD(GetDay, false, t.tm_mday)
TIMEPOINT_FIELD(GetHour, false, t.tm_hour)
TIMEPOINT_FIELD(GetMinute, false, t.tm_min)
TIMEPOINT_FIELD(GetSecond, false, t.tm_sec)
TIMEPOINT_FIELD(GetDayOfWeek, false, t.tm_wday)
TIMEPOINT_FIELD(GetUTCYear, true, t.tm_year + 1900)
TIMEPOINT_FIELD(GetUTCMonth, true, t.tm_mon + 1)
TIMEPOINT_FIELD(GetUTCDay, true, t.tm_mday)
TIMEPOINT_FIELD(GetUTCHour, true, t.tm_hour)
TIMEPOINT_FIELD(GetUTCMinute, true, t.tm_min)
TIMEPOINT_FIELD(GetUTCSecond, true, t.tm_sec)
TIMEPOINT_FIELD(GetUTCDayOfWeek, true, t.tm_wday)

#undef TIMEPOINT_FIELD

int32_t CTimePoint::operator-(const CTimePoint& other) const {
    // Unsigned arithmetic: the result is the low 32 bits of the exact difference.
    const uint64_t seconds = static_cast<uint64_t>(m_Seconds) - static_cast<uint64_t>(other.m_Seconds);
    // One second apart with 200 ms against 900 ms gives 1000 + 200 - 900 = 300. Differences beyond
    // about 24.8 days wrap: 3,000,000 seconds comes out as -1,294,967,296.
    const uint64_t ms = seconds * 1000u + static_cast<uint64_t>(GetMilliseconds()) -
                        static_cast<uint64_t>(other.GetMilliseconds());
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

// ---------------------------------------------------------------------------------------------
// Calendar helpers

bool IsLeapYear(int year, bool persian) {
    if (persian) return PersianLeap(year);
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int GetDaysInMonth(int year, int month, bool persian) {
    if (month < 1) return 0;
    const int m = (month - 1) % 12 + 1;  // months 13 to 24 count as 1 to 12, and so on
    if (persian) return PersianMonthDays(year, m);
    if (m == 2 && IsLeapYear(year, false)) return 29;
    return kGregorianMonthDays[m - 1];
}

int GetDaysLeftInMonth(int year, int month, int day, bool persian) {
    const int length = GetDaysInMonth(year, month, persian);
    if (length == 0) return 0;
    // Day 30 of a 31-day month gives 2. The day is not checked, so one beyond the month's end
    // gives 0 or less.
    return static_cast<int>(static_cast<int64_t>(length) - day + 1);
}

int GetDaysLeftInYear(int year, int month, int day, bool persian) {
    if (month < 1) return 0;
    int count = GetDaysLeftInMonth(year, month, day, persian);
    for (int m = month < 12 ? month + 1 : 13; m <= 12; ++m) count += GetDaysInMonth(year, m, persian);
    return count;
}

int GetDaysSince2016(int year, int month, int day) {
    if (month < 1) return 0;
    // The count walks from the earlier of the two dates to the later one: whole years, then the
    // months of the later date's year (a month above 12 repeats the year's months), then days.
    // A date before 2016 counts the rest of its own year first, where the months above 12 have
    // no later months.
    int64_t days = 0;
    const bool before = year < 2016 || (year == 2016 && month == 1 && day < 1);
    if (!before) {
        days = DaysFromCivil(year, 1) - DaysFromCivil(2016, 1);
        const int64_t monthsBefore = static_cast<int64_t>(month) - 1;
        days += monthsBefore / 12 * (IsLeapYear(year, false) ? 366 : 365);
        for (int m = 1; m <= monthsBefore % 12; ++m) days += GetDaysInMonth(year, m, false);
        days += static_cast<int64_t>(day) - 1;
    } else if (year == 2016) {
        days = static_cast<int64_t>(day) - 1;
    } else {
        int64_t rest = static_cast<int64_t>(GetDaysInMonth(year, month, false)) - day + 1;
        for (int m = month < 12 ? month + 1 : 13; m <= 12; ++m) rest += GetDaysInMonth(year, m, false);
        days = -(rest + DaysFromCivil(2016, 1) - DaysFromCivil(static_cast<int64_t>(year) + 1, 1));
    }
    if (days < INT_MIN || days > INT_MAX) return 0;
    return static_cast<int>(days);
}

bool GregorianToPersian(int year, int month, int day, int& outYear, int& outMonth, int& outDay) {
    if (year < 1 || month < 1 || day < 1 || day > GetDaysInMonth(year, month, false)) {
        return false;
    }
    PersianDateFromOffset(outYear, outMonth, outDay, GetDaysSince2016(year, month, day));
    return true;
}

void PersianDateFromOffset(int& outYear, int& outMonth, int& outDay, int days) {
    int64_t year = kPersianEpochYear;
    int64_t index = kPersianEpochDayOfYear + days;  // day of `year`, 0-based, may lie outside it
    // Whole 128-year cycles are removed first, rounding down, so the index is non-negative and the
    // year loop runs fewer than 128 times. An index of -1 gives cycles = -1, year 1266 and index
    // 46750.
    int64_t cycles = index / kPersianCycleDays;
    if (index % kPersianCycleDays < 0) --cycles;
    year += cycles * kPersianCycleYears;
    index -= cycles * kPersianCycleDays;
    // With days = 80 the index is 366; taking off the 365 days of 1394 leaves 1, which is
    // 1395-01-02.
    while (index >= PersianYearDays(year)) {
        index -= PersianYearDays(year);
        ++year;
    }
    int month = 1;
    // The index is now below the year's length and the month lengths add up to that length, so the
    // loop ends by month 12.
    while (index >= PersianMonthDays(year, month)) {
        index -= PersianMonthDays(year, month);
        ++month;
    }
    outYear = static_cast<int>(year);
    outMonth = month;
    outDay = static_cast<int>(index) + 1;
}

void PersianNextDay(_dateInfo& date) {
    if (date.month < 1) return;
    if (date.day < GetDaysInMonth(date.year, date.month, true)) {
        ++date.day;
    } else if (date.month >= 12) {
        date.SetDate(static_cast<uint16_t>(date.year + 1), 1, 1);
    } else {
        date.SetDate(date.year, static_cast<uint8_t>(date.month + 1), 1);
    }
}

void PersianPreviousDay(_dateInfo& date) {
    if (date.day >= 2) {
        --date.day;
    } else if (date.month < 2) {
        const uint16_t year = static_cast<uint16_t>(date.year - 1);
        date.SetDate(year, 12, IsLeapYear(year, true) ? 30 : 29);
    } else {
        const uint8_t month = static_cast<uint8_t>(date.month - 1);
        date.SetDate(date.year, month, static_cast<uint8_t>(GetDaysInMonth(date.year, month, true)));
    }
}

bool SetSystemTimeFields(int year, int month, int day, uint16_t hour, uint16_t minute,
                         uint16_t second) {
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 ||
        day > GetDaysInMonth(year, month, false) || hour > 23 || minute > 59 || second > 59) {
        errno = EINVAL;
        return false;
    }
    struct timespec now = {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    struct tm t;
    if (!FieldsToTm(year, month, day, hour, minute, second, t)) {
        errno = EINVAL;
        return false;
    }
    struct timespec target = {};
    // The checks above leave only real dates, so timegm has nothing to normalise here.
    target.tv_sec = timegm(&t);
    target.tv_nsec = (now.tv_nsec / 1000000) * 1000000;
    return clock_settime(CLOCK_REALTIME, &target) == 0;
}
