// A moment in time (seconds since 1970 plus a fraction in 100-ns units) and calendar helpers for
// the Gregorian and the Persian (Solar Hijri) calendars.
#pragma once

#include <cstdint>
#include <ctime>

// A file-time count: 100-ns intervals since 1601-01-01 00:00:00 UTC.
struct _fileTime {
    uint64_t count;
};

// Seconds from 1601-01-01 to 1970-01-01, and the same in file-time units.
const int64_t TIMEPOINT_EPOCH_DIFF_SECONDS = 11644473600LL;
const uint64_t TIMEPOINT_EPOCH_DIFF_FILETIME = 116444736000000000ULL;

class CTimePoint {
public:
    // Each constructor first reads the present time-zone settings (tzset).

    // From a file time; times before 1970 give negative seconds and a fraction 0..9,999,999.
    explicit CTimePoint(const _fileTime& fileTime);
    // From calendar fields (month 1-12), local time or UTC; daylight saving is left to the C
    // library and out-of-range fields are normalised by it. Fields the C library cannot convert
    // (a year beyond its range) give -1 seconds, its own error value.
    CTimePoint(int year, int month, int day, int hour, int minute, int second, bool utc);
    // From "YYYY-MM-DD hh:mm:ss"; fields the text does not supply count as 0 (a null text as an
    // empty one), then as the constructor from fields.
    CTimePoint(const char* text, bool utc);
    // The present time, to the millisecond.
    CTimePoint();
    // From a C time value (seconds since 1970).
    explicit CTimePoint(time_t seconds);
    ~CTimePoint() {}

    int64_t GetSeconds() const { return m_Seconds; }
    uint32_t GetFraction() const { return m_Fraction; }
    uint32_t GetMilliseconds() const { return m_Fraction / 10000u; }

    // The file-time count; false (and out untouched) when the moment lies before 1601 or
    // beyond the count's range.
    bool ToFileTime(_fileTime& out) const;
    // The file-time count shifted by the local time zone's offset from UTC at this moment.
    bool ToLocalFileTime(_fileTime& out) const;

    // Local-time fields: full year, month 1-12, day 1-31, hour 0-23, minute, second, day of the
    // week 0-6 (0 = Sunday). 0 when the C library cannot convert the moment.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;

    // The same fields in UTC.
    int GetUTCYear() const;
    int GetUTCMonth() const;
    int GetUTCDay() const;
    int GetUTCHour() const;
    int GetUTCMinute() const;
    int GetUTCSecond() const;
    int GetUTCDayOfWeek() const;

    // Milliseconds from other to this point, truncated to 32 bits.
    int32_t operator-(const CTimePoint& other) const;

private:
    bool Fields(bool utc, struct tm& out) const;

    int64_t m_Seconds;    // seconds since 1970-01-01 00:00:00 UTC
    uint32_t m_Fraction;  // part of a second in 100-ns units, 0..9,999,999
};

// A calendar date (year, month 1-12, day 1-31) of the calendar in use.
struct _dateInfo {
    uint16_t year;
    uint8_t month;
    uint8_t day;

    _dateInfo() : year(0), month(0), day(0) {}
    _dateInfo(uint16_t y, uint8_t m, uint8_t d) : year(y), month(m), day(d) {}
    void SetDate(uint16_t y, uint8_t m, uint8_t d) {
        year = y;
        month = m;
        day = d;
    }
    // year * 65536 + month * 256 + day
    uint32_t OrderValue() const {
        return (static_cast<uint32_t>(year) << 16) | (static_cast<uint32_t>(month) << 8) | day;
    }
    bool operator!=(const _dateInfo& other) const { return OrderValue() != other.OrderValue(); }
    bool operator>(const _dateInfo& other) const { return OrderValue() > other.OrderValue(); }
};
static_assert(sizeof(_dateInfo) == 4, "_dateInfo is a 4-byte record");

// Calendar helpers; persian selects the Persian calendar, else the Gregorian one. The month
// table is indexed by (month - 1) mod 12, so months 13 to 24 count as 1 to 12 (of the same
// year), and so on; a month of 0 or below is refused: its length is 0, and so are the day counts
// built on it.
bool IsLeapYear(int year, bool persian);
int GetDaysInMonth(int year, int month, bool persian);
// Days from day to the month's end, both counted.
int GetDaysLeftInMonth(int year, int month, int day, bool persian);
// Days from the date to the year's last day, both counted.
int GetDaysLeftInYear(int year, int month, int day, bool persian);
// Days from the Gregorian 2016-01-01 to the given Gregorian date (negative before it), counted
// from the earlier date to the later one by whole years, then months, then days. A day beyond
// its month counts on into the next months; a month above 12 counts on through the year's months
// again, except in a date before 2016, whose year ends after that month. 0 for a month of 0 or
// below, or a count that does not fit.
int GetDaysSince2016(int year, int month, int day);
// The Persian date of a Gregorian date. False, outputs untouched, for a year before 1, a month
// of 0 or below, or a day of 0 or beyond the month's length.
bool GregorianToPersian(int year, int month, int day, int& outYear, int& outMonth, int& outDay);
// The Persian date `days` days after (negative: before) 1394-10-11, which is 2016-01-01.
void PersianDateFromOffset(int& outYear, int& outMonth, int& outDay, int days);
// One day forward or back in the Persian calendar. After a last day of month 12 or above comes
// 1 Farvardin of the next year; before day 1 of month 0 or 1 comes the last day of the previous
// year. PersianNextDay leaves a date of month 0 as it is.
void PersianNextDay(_dateInfo& date);
void PersianPreviousDay(_dateInfo& date);

// Sets the system clock to the given UTC fields, keeping the milliseconds of the present
// second. False when a field is out of range (errno EINVAL) or the system refuses (errno from
// the system, EPERM without the privilege).
bool SetSystemTimeFields(int year, int month, int day, uint16_t hour, uint16_t minute,
                         uint16_t second);
