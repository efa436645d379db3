/*
 * Converts between instants, in milliseconds since 1970, and wall clock times in a zone. A zone
 * comes from a TZif file, a POSIX rule or a list of changes; each builder checks its input and
 * fills one Data object, which the TimeZone then holds as const. Lookups go through Data::typeAt,
 * which uses the transition table up to its last entry and the footer rule, if there is one, from
 * there on. The way back tries the offsets in force around a wall time and keeps those that
 * reproduce it. Inside, times are whole seconds, rounded down so that moments before 1970 stay on
 * the right day.
 */
#include "platform/time/TimeZone.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

namespace orvell {

namespace {

constexpr std::int64_t secondsPerDay = 86400;
// Checked before any parsing; it also bounds the counts a header may claim.
constexpr std::size_t maximumZoneFileSize = 64 * 1024;
// Offsets in zone files are within a day of UTC; anything further is not a zone.
constexpr std::int64_t maximumOffset = 26 * 3600;
// The public limits are in milliseconds, while zone lookups count in seconds.
constexpr std::int64_t earliestSecond = earliestInstant / 1000;
constexpr std::int64_t latestSecond = latestInstant / 1000;

// Rounds toward minus infinity, where C++ division rounds toward zero. For one second before 1970,
// -1 / 86400 is 0, but this gives -1, the day before, and leaves -1 + 86400 = 86399 as the second
// of that day. The divisor must not be 0.
std::int64_t floorDivide(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Callers may pass any 64-bit instant; without the clamp, far ones would reach calendar code that
// narrows the year to int.
std::int64_t clampSecond(std::int64_t s) {
    return std::clamp(s, earliestSecond, latestSecond);
}

// The offset is what to add to UTC to get local time, so it is positive east of Greenwich. POSIX
// rules write the opposite sign.
struct LocalType {
    std::int64_t offset = 0;
    bool dst = false;
};

// When a POSIX rule changes clocks: day form and the local time of day, in seconds.
struct RuleDate {
    enum class Kind { julianNoLeap, zeroBased, monthWeekDay } kind = Kind::monthWeekDay;
    int day = 0;  // J: 1..365; n: 0..365; M: weekday 0..6
    int month = 0;
    // 1..5, where 5 means the last such weekday, even in a month that has only four.
    int week = 0;
    // Counted from local midnight; 7200 is 02:00, which holds when the rule gives no time. It can
    // be negative or exceed a day.
    std::int64_t time = 7200;
};

// Without daylight, the standard type holds all year and start and end are not read.
struct PosixRule {
    LocalType standard;
    std::optional<LocalType> daylight;
    RuleDate start;
    RuleDate end;
};

// Day of the year (0-based) on which the rule date falls in `year`.
std::int64_t ruleDayOfYear(const RuleDate& date, std::int64_t year) {
    switch (date.kind) {
        case RuleDate::Kind::julianNoLeap: {
            std::int64_t day = date.day - 1;
            // The J form never counts February 29, so J60 is March 1 in any year. That is index 59
            // in a common year and 60 in a leap year, hence the shift from day 60 on.
            if (isLeapYear(year) && date.day >= 60) {
                ++day;
            }
            return day;
        }
        case RuleDate::Kind::zeroBased:
            // This form does count February 29: 59 is March 1 in a common year but February 29 in
            // a leap year.
            return date.day;
        case RuleDate::Kind::monthWeekDay: {
            const std::int64_t first = daysFromCivil(year, date.month, 1);
            // 1970-01-01 was a Thursday (4).
            const int firstWeekday = static_cast<int>(((first % 7) + 11) % 7);
            // Finds the first matching weekday, then adds whole weeks. For M3.2.0 in 2024, March 1
            // is a Friday (5), so the first Sunday is 1 + 2 = 3 and the second is the 10th.
            int day = 1 + ((date.day - firstWeekday + 7) % 7) + (date.week - 1) * 7;
            const int length = daysInMonth(year, date.month);
            // Only week 5 can overshoot. For M10.5.0 in 2024 the sum is 34, which steps back to
            // October 27.
            while (day > length) {
                day -= 7;
            }
            return daysFromCivil(year, date.month, day) - daysFromCivil(year, 1, 1);
        }
    }
    return 0;
}

LocalType ruleTypeAt(const PosixRule& rule, std::int64_t t) {
    if (!rule.daylight) {
        return rule.standard;
    }
    // Rule dates belong to a local year, so the year is taken from standard local time; around New
    // Year the UTC year can differ.
    const std::int64_t year =
        civilFromDays(floorDivide(t + rule.standard.offset, secondsPerDay)).year;
    const std::int64_t yearStart = daysFromCivil(year, 1, 1) * secondsPerDay;
    // The start is written in standard time. For "EST5EDT,M3.2.0,M11.1.0", 02:00 less an offset of
    // -5 hours is 07:00 UTC.
    const std::int64_t start = yearStart + ruleDayOfYear(rule.start, year) * secondsPerDay +
                               rule.start.time - rule.standard.offset;
    // The end is written in daylight time, so the daylight offset is taken off: 02:00 in the same
    // rule is 06:00 UTC.
    const std::int64_t end = yearStart + ruleDayOfYear(rule.end, year) * secondsPerDay +
                             rule.end.time - rule.daylight->offset;
    bool inDaylight = false;
    if (start < end) {
        inDaylight = t >= start && t < end;
    } else {
        // Daylight time runs over New Year, as in the southern hemisphere, so it is whatever lies
        // outside end..start. If both fall on the same instant, daylight time holds all year.
        inDaylight = !(t >= end && t < start);
    }
    return inDaylight ? *rule.daylight : rule.standard;
}

// Reads POSIX TZ rules ("<+0330>-3:30", "EST5EDT,M3.2.0,M11.1.0", "IST-1GMT0,M10.5.0,M3.5.0/1").
class RuleParser {
public:
    // Keeps only a view, so the text must outlive the parser.
    explicit RuleParser(std::string_view text) : text_(text) {}

    // Goes through the text once, moving position_ past each piece: a name and offset, then
    // perhaps a daylight name and offset, then perhaps two dates. One malformed piece, or text
    // left over at the end, refuses the whole rule.
    std::optional<PosixRule> parse() {
        PosixRule rule;
        if (!name()) {
            return std::nullopt;
        }
        auto stdOffset = offset(24);
        if (!stdOffset) {
            return std::nullopt;
        }
        // POSIX counts hours west of Greenwich as positive, so "EST5" becomes -18000.
        rule.standard = {-*stdOffset, false};
        if (atEnd()) {
            return rule;
        }
        if (!name()) {
            return std::nullopt;
        }
        // Daylight time is one hour ahead unless its own offset follows. In "IST-1GMT0" it is one
        // hour behind standard time, so the flag says nothing about which offset is larger.
        LocalType daylight{rule.standard.offset + 3600, true};
        if (!atEnd() && peek() != ',') {
            auto dstOffset = offset(24);
            if (!dstOffset) {
                return std::nullopt;
            }
            daylight.offset = -*dstOffset;
        }
        rule.daylight = daylight;
        // The values are kind, weekday, month, week and time: from the second Sunday in March to
        // the first Sunday in November, both at 02:00.
        if (atEnd()) {
            // The default rule when the footer names none.
            rule.start = {RuleDate::Kind::monthWeekDay, 0, 3, 2, 7200};
            rule.end = {RuleDate::Kind::monthWeekDay, 0, 11, 1, 7200};
            return rule;
        }
        if (peek() != ',') {
            return std::nullopt;
        }
        ++position_;
        auto start = date();
        if (!start || atEnd() || peek() != ',') {
            return std::nullopt;
        }
        ++position_;
        auto end = date();
        if (!end || !atEnd()) {
            return std::nullopt;
        }
        rule.start = *start;
        rule.end = *end;
        return rule;
    }

private:
    bool atEnd() const { return position_ >= text_.size(); }
    // Needs a character to be left; callers test atEnd first.
    char peek() const { return text_[position_]; }
    static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Moves past an abbreviation and answers only whether it is well formed; its text is not kept.
    bool name() {
        if (atEnd()) {
            return false;
        }
        const std::size_t begin = position_;
        if (peek() == '<') {
            ++position_;
            while (!atEnd() && peek() != '>') {
                const char c = peek();
                if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-') {
                    return false;
                }
                ++position_;
            }
            if (atEnd()) {
                return false;
            }
            ++position_;
            // The count includes both brackets, so 5 means at least three characters inside, as in
            // "<+03>".
            return position_ - begin >= 5;
        }
        while (!atEnd() && isAlpha(peek())) {
            ++position_;
        }
        return position_ - begin >= 3;
    }

    // Fails without a digit. The limit is tested after each digit, so a long run of digits stops
    // before the value can overflow.
    std::optional<std::int64_t> number(int maximum) {
        if (atEnd() || !isDigit(peek())) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        while (!atEnd() && isDigit(peek())) {
            value = value * 10 + (peek() - '0');
            if (value > maximum) {
                return std::nullopt;
            }
            ++position_;
        }
        return value;
    }

    // [+-]hh[:mm[:ss]] in seconds; hours up to `maximumHours`.
    std::optional<std::int64_t> offset(int maximumHours) {
        // For "-3:30" the sum is 3 * 3600 + 30 * 60 = 12600 and the result -12600, which parse
        // turns into +12600, east of Greenwich. A missing sign means plus.
        std::int64_t sign = 1;
        if (!atEnd() && (peek() == '+' || peek() == '-')) {
            sign = peek() == '-' ? -1 : 1;
            ++position_;
        }
        auto hours = number(maximumHours);
        if (!hours) {
            return std::nullopt;
        }
        std::int64_t seconds = *hours * 3600;
        // The first colon brings minutes, the second seconds; seconds cannot come without minutes.
        for (std::int64_t unit : {60, 1}) {
            if (atEnd() || peek() != ':') {
                break;
            }
            ++position_;
            auto part = number(59);
            if (!part) {
                return std::nullopt;
            }
            seconds += *part * unit;
        }
        return sign * seconds;
    }

    // The first character picks the form: J, M or a bare number. The caller handles the comma
    // before the date and whatever follows it.
    std::optional<RuleDate> date() {
        RuleDate result;
        if (atEnd()) {
            return std::nullopt;
        }
        if (peek() == 'J') {
            ++position_;
            auto day = number(365);
            if (!day || *day < 1) {
                return std::nullopt;
            }
            result.kind = RuleDate::Kind::julianNoLeap;
            result.day = static_cast<int>(*day);
        } else if (peek() == 'M') {
            ++position_;
            auto month = number(12);
            if (!month || *month < 1 || atEnd() || peek() != '.') {
                return std::nullopt;
            }
            ++position_;
            auto week = number(5);
            if (!week || *week < 1 || atEnd() || peek() != '.') {
                return std::nullopt;
            }
            ++position_;
            auto weekday = number(6);
            if (!weekday) {
                return std::nullopt;
            }
            result.kind = RuleDate::Kind::monthWeekDay;
            result.month = static_cast<int>(*month);
            result.week = static_cast<int>(*week);
            result.day = static_cast<int>(*weekday);
        } else {
            auto day = number(365);
            if (!day) {
                return std::nullopt;
            }
            result.kind = RuleDate::Kind::zeroBased;
            result.day = static_cast<int>(*day);
        }
        if (!atEnd() && peek() == '/') {
            ++position_;
            // The change time has the syntax of an offset but a wider range: "/-1" is 23:00 on the
            // day before, and up to 167 hours may move the change by almost a week.
            auto time = offset(167);
            if (!time) {
                return std::nullopt;
            }
            result.time = *time;
        }
        return result;
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

// Reads big-endian numbers front to back. The reading calls do not check the length, so has must
// have covered their bytes first; this also keeps position_ within the text, without which the
// subtraction in has would wrap.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
    bool has(std::size_t count) const { return bytes_.size() - position_ >= count; }
    std::size_t position() const { return position_; }
    void skip(std::size_t count) { position_ += count; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[position_++]); }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | byte();
        }
        return v;
    }
    // The cast to a signed 32-bit number comes before widening, so 0xFFFFF1F0 reads as -3600 and
    // not as a large positive value.
    std::int64_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | byte();
        }
        return static_cast<std::int64_t>(v);
    }
    std::string_view rest() const { return bytes_.substr(position_); }

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

struct Header {
    int version = 0;
    std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

    // Adds up the sections in file order: times, one-byte type indexes, six-byte types,
    // abbreviation characters, leap seconds and the two indicator lists. Two transitions, two
    // types and 8 characters with 8-byte times take 16 + 2 + 12 + 8 = 38 bytes. Widening to size_t
    // comes before the products.
    std::size_t dataSize(std::size_t timeSize) const {
        return std::size_t{timecnt} * timeSize + timecnt + std::size_t{typecnt} * 6 + charcnt +
               std::size_t{leapcnt} * (timeSize + 4) + isstdcnt + isutcnt;
    }
};

// Leaves the reader on the first data byte. The 44 bytes are 4 for the magic, 1 for the version,
// 15 reserved and six counts of 4 each.
std::optional<Header> readHeader(ByteReader& reader) {
    if (!reader.has(44)) {
        return std::nullopt;
    }
    if (reader.byte() != 'T' || reader.byte() != 'Z' || reader.byte() != 'i' ||
        reader.byte() != 'f') {
        return std::nullopt;
    }
    Header header;
    const std::uint8_t version = reader.byte();
    // The first version is marked by a zero byte, later ones by an ASCII digit.
    if (version == 0) {
        header.version = 1;
    } else if (version >= '2' && version <= '9') {
        header.version = version - '0';
    } else {
        return std::nullopt;
    }
    reader.skip(15);
    header.isutcnt = reader.u32();
    header.isstdcnt = reader.u32();
    header.leapcnt = reader.u32();
    header.timecnt = reader.u32();
    header.typecnt = reader.u32();
    header.charcnt = reader.u32();
    // Counts a file within the size limit cannot hold are refused before any arithmetic.
    constexpr std::uint32_t limit = maximumZoneFileSize;
    // A type index is one byte, which allows 256 types. At least one type must exist because
    // typeAt falls back on the first.
    if (header.typecnt == 0 || header.typecnt > 256 || header.charcnt == 0 ||
        header.timecnt > limit || header.leapcnt > limit || header.charcnt > limit ||
        (header.isutcnt != 0 && header.isutcnt != header.typecnt) ||
        (header.isstdcnt != 0 && header.isstdcnt != header.typecnt)) {
        return std::nullopt;
    }
    return header;
}

}  // namespace

// The type in force from transitions[i] on is types[transitionTypes[i]], so both lists have the
// same length and each index must be below types.size(). types must not be empty. The builders
// ensure this, and the lookups do not check it again.
struct TimeZone::Data {
    std::string identifier;
    std::vector<std::int64_t> transitions;  // seconds, ascending
    std::vector<std::uint8_t> transitionTypes;
    std::vector<LocalType> types;
    std::optional<PosixRule> footer;

    LocalType typeAt(std::int64_t t) const {
        // Before the first transition the first type holds. A zone with no transitions at all
        // follows its footer, if it has one, for all time.
        if (transitions.empty() || t < transitions.front()) {
            if (transitions.empty() && footer) {
                return ruleTypeAt(*footer, t);
            }
            return types.front();
        }
        // From the last transition on, the footer takes precedence over that transition's own
        // type.
        if (t >= transitions.back() && footer) {
            return ruleTypeAt(*footer, t);
        }
        // upper_bound finds the first transition after t, so the one before it is in force, and a
        // transition at exactly t already applies. The test against front above keeps the - 1 from
        // going below zero.
        const auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
        return types[transitionTypes[static_cast<std::size_t>(it - transitions.begin()) - 1]];
    }
    std::int64_t offsetAt(std::int64_t t) const { return typeAt(t).offset; }
};

bool isLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// An impossible month has 0 days, so no day number fits it.
int daysInMonth(std::int64_t year, int month) {
    static constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && isLeapYear(year) ? 29 : lengths[static_cast<std::size_t>(month - 1)];
}

// Counts days from 1970-01-01, negative before it. The day is not checked: January 32 gives the
// same number as February 1.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Carry months outside 1...12 into the year first.
    year += floorDivide(month - 1, 12);
    // Month 14 carries one year and becomes 2; month 0 takes one year back and becomes 12.
    const std::int64_t m = floorDivide(month - 1, 12) * -12 + month;
    // Years begin in March here, which puts the leap day at the very end, where it cannot shift
    // other months.
    const std::int64_t y = m <= 2 ? year - 1 : year;
    const std::int64_t era = floorDivide(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years are 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01, era is 4, yoe 369 and doy 306, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March years and 400-year eras. It fills in the date
// and weekday and leaves the time of day to the caller.
LocalDateTime civilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDivide(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
    // era, 0..399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    LocalDateTime result;
    // January and February end a March year, so they belong to the next calendar year.
    result.year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    result.month = static_cast<int>(m);
    result.day = static_cast<int>(d);
    // Day 0 is a Thursday (4). Adding 11, which is 7 + 4, keeps the sum positive for days before
    // 1970: -1 gives 10 % 7 = 3, a Wednesday.
    result.weekday = static_cast<int>(((days % 7) + 11) % 7);
    return result;
}

const std::filesystem::path& TimeZone::systemZoneFolder() {
    static const std::filesystem::path folder = "/usr/share/zoneinfo";
    return folder;
}

bool TimeZone::isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = identifier.find('/', start);
        const std::string_view part = identifier.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The identifier becomes part of a file path. An empty part also catches a leading,
        // doubled or trailing slash, and the dot parts could leave the folder.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        for (char c : part) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
            if (!allowed) {
                return false;
            }
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::optional<TimeZone> TimeZone::named(std::string_view identifier,
                                        const std::filesystem::path& folder) {
    if (!isValidIdentifier(identifier)) {
        return std::nullopt;
    }
    std::error_code error;
    // Both paths are resolved the same way, or a link in the folder's own path would make the
    // comparison below fail.
    const std::filesystem::path base = std::filesystem::canonical(folder, error);
    if (error) {
        return std::nullopt;
    }
    const std::filesystem::path file = std::filesystem::canonical(base / identifier, error);
    if (error || !std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    // Links inside the folder are fine ("US/Eastern"); the file itself must lie inside it.
    const auto [baseEnd, fileAt] =
        std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    // Compares whole path components, so a neighbour such as "zoneinfo2" does not pass for
    // "zoneinfo". Reaching the end of base means that file lies below it.
    if (baseEnd != base.end()) {
        return std::nullopt;
    }
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > maximumZoneFileSize) {
        return std::nullopt;
    }
    std::ifstream stream(file, std::ios::binary);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    if (!stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        return std::nullopt;
    }
    // A file that grew after the size was taken is read only as far as the limit allows.
    if (stream.peek() != std::ifstream::traits_type::eof()) {
        return std::nullopt;
    }
    return fromData(std::string(identifier), bytes);
}

// Reads the sections in file order and needs bytes only during the call. Any inconsistency refuses
// the zone; no partly filled one is returned.
std::optional<TimeZone> TimeZone::fromData(std::string identifier, std::string_view bytes) {
    if (bytes.size() > maximumZoneFileSize) {
        return std::nullopt;
    }
    ByteReader reader(bytes);
    auto header = readHeader(reader);
    if (!header) {
        return std::nullopt;
    }
    std::size_t timeSize = 4;
    if (header->version >= 2) {
        // Skip the 32-bit block; the 64-bit one follows with its own header.
        const std::size_t skip = header->dataSize(4);
        if (!reader.has(skip)) {
            return std::nullopt;
        }
        reader.skip(skip);
        header = readHeader(reader);
        if (!header) {
            return std::nullopt;
        }
        timeSize = 8;
    }
    // This one check covers the whole block: the loops and the skip below use up exactly dataSize
    // bytes.
    if (!reader.has(header->dataSize(timeSize))) {
        return std::nullopt;
    }
    auto data = std::make_shared<Data>();
    data->identifier = std::move(identifier);
    data->transitions.reserve(header->timecnt);
    for (std::uint32_t i = 0; i < header->timecnt; ++i) {
        const std::int64_t t = timeSize == 8 ? reader.i64() : reader.i32();
        // typeAt searches by halving, which needs strictly ascending times.
        if (!data->transitions.empty() && t <= data->transitions.back()) {
            return std::nullopt;
        }
        data->transitions.push_back(t);
    }
    for (std::uint32_t i = 0; i < header->timecnt; ++i) {
        const std::uint8_t type = reader.byte();
        // Checked here because typeAt uses the index unchecked.
        if (type >= header->typecnt) {
            return std::nullopt;
        }
        data->transitionTypes.push_back(type);
    }
    for (std::uint32_t i = 0; i < header->typecnt; ++i) {
        const std::int64_t offset = reader.i32();
        const std::uint8_t dst = reader.byte();
        const std::uint8_t abbreviation = reader.byte();
        if (offset <= -maximumOffset || offset >= maximumOffset || dst > 1 ||
            abbreviation >= header->charcnt) {
            return std::nullopt;
        }
        data->types.push_back({offset, dst == 1});
    }
    // Abbreviations, leap seconds and the standard/UT indicators are not needed.
    reader.skip(header->charcnt + std::size_t{header->leapcnt} * (timeSize + 4) + header->isstdcnt +
                header->isutcnt);
    if (header->version >= 2) {
        const std::string_view rest = reader.rest();
        if (rest.size() < 2 || rest.front() != '\n') {
            return std::nullopt;
        }
        // The rule stands between two newlines. With "\n\n", close is 1 and the rule empty, so
        // there is no footer and the last transition's type holds for good.
        const std::size_t close = rest.find('\n', 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view rule = rest.substr(1, close - 1);
        if (!rule.empty()) {
            data->footer = RuleParser(rule).parse();
            if (!data->footer) {
                return std::nullopt;
            }
        }
    }
    return TimeZone(std::move(data));
}

std::optional<TimeZone> TimeZone::fromRule(std::string identifier, std::string_view rule) {
    auto parsed = RuleParser(rule).parse();
    if (!parsed) {
        return std::nullopt;
    }
    auto data = std::make_shared<Data>();
    data->identifier = std::move(identifier);
    // With no transitions typeAt goes straight to the footer; this entry only keeps types from
    // being empty.
    data->types.push_back(parsed->standard);
    data->footer = std::move(parsed);
    return TimeZone(std::move(data));
}

// The initial offset holds until the first change and the last change holds for good, as there is
// no footer. Without changes the zone has one fixed offset.
std::optional<TimeZone> TimeZone::fromChanges(std::string identifier, Offset initial,
                                              const std::vector<Change>& changes) {
    const auto typeOf = [](Offset offset) -> std::optional<LocalType> {
        if (offset.seconds <= -maximumOffset || offset.seconds >= maximumOffset) {
            return std::nullopt;
        }
        return LocalType{offset.seconds, offset.daylightSaving};
    };
    auto data = std::make_shared<Data>();
    data->identifier = std::move(identifier);
    const std::optional<LocalType> first = typeOf(initial);
    if (!first) {
        return std::nullopt;
    }
    data->types.push_back(*first);
    for (const Change& change : changes) {
        const std::optional<LocalType> type = typeOf(change.offset);
        if (!type || (!data->transitions.empty() && change.atSecond <= data->transitions.back())) {
            return std::nullopt;
        }
        // Equal offsets share one entry, so only distinct ones count toward the 256 that a
        // one-byte index can reach.
        auto known = std::find_if(data->types.begin(), data->types.end(), [&](LocalType t) {
            return t.offset == type->offset && t.dst == type->dst;
        });
        if (known == data->types.end()) {
            if (data->types.size() > std::numeric_limits<std::uint8_t>::max()) {
                return std::nullopt;
            }
            // insert may move the vector's storage, so known is set again from its result.
            known = data->types.insert(data->types.end(), *type);
        }
        data->transitions.push_back(change.atSecond);
        data->transitionTypes.push_back(static_cast<std::uint8_t>(known - data->types.begin()));
    }
    return TimeZone(std::move(data));
}

TimeZone TimeZone::utc() {
    // Built once, at the first call, and shared by the zones returned here; it needs no zone file.
    static const std::shared_ptr<const Data> data = [] {
        auto made = std::make_shared<Data>();
        made->identifier = "UTC";
        made->types.push_back({0, false});
        return made;
    }();
    return TimeZone(data);
}

namespace {

std::optional<std::string> zoneNameUnder(const std::filesystem::path& target,
                                         const std::filesystem::path& folder) {
    // "/usr/share/zoneinfo/Europe/Berlin" or "../usr/share/zoneinfo/Europe/Berlin".
    const std::string text = target.lexically_normal().generic_string();
    const std::string marker = folder.filename().generic_string() + "/";
    // Only the folder's last component is searched for, which lets relative and absolute link
    // targets work alike. What follows it is not checked here; named does that.
    const std::size_t at = text.rfind(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return text.substr(at + marker.size());
}

}  // namespace

// Tries TZ, the target of the localtime link, the timezone file and the UTC zone file in turn. A
// source that is missing or names no usable zone passes on to the next, and the built-in UTC ends
// the chain, so there is always a result.
TimeZone TimeZone::local(const std::filesystem::path& folder, const std::filesystem::path& root) {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name = tz;
        if (!name.empty() && name.front() == ':') {
            name.remove_prefix(1);
        }
        if (auto zone = named(name, folder)) {
            return *zone;
        }
    }
    std::error_code error;
    const std::filesystem::path link = root / "etc/localtime";
    // Fails when localtime is a regular file, which holds no zone name; the search then goes on
    // with etc/timezone.
    const std::filesystem::path target = std::filesystem::read_symlink(link, error);
    if (!error) {
        if (auto name = zoneNameUnder(target, folder)) {
            if (auto zone = named(*name, folder)) {
                return *zone;
            }
        }
    }
    std::ifstream stream(root / "etc/timezone");
    std::string line;
    if (stream && std::getline(stream, line)) {
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
            line.pop_back();
        }
        if (auto zone = named(line, folder)) {
            return *zone;
        }
    }
    if (auto zone = named("UTC", folder)) {
        return *zone;
    }
    return utc();
}

// The pointer must not be null; the methods use it unchecked.
TimeZone::TimeZone(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

const std::string& TimeZone::identifier() const {
    return data_->identifier;
}

int TimeZone::offsetSeconds(std::int64_t instantMilliseconds) const {
    // Rounds down, so -1 ms belongs to second -1 and not to second 0.
    return static_cast<int>(data_->offsetAt(clampSecond(floorDivide(instantMilliseconds, 1000))));
}

bool TimeZone::isDaylightSaving(std::int64_t instantMilliseconds) const {
    return data_->typeAt(clampSecond(floorDivide(instantMilliseconds, 1000))).dst;
}

LocalDateTime TimeZone::localDateTime(std::int64_t instantMilliseconds) const {
    // Clamped in milliseconds, so that the fraction taken at the end belongs to the same instant.
    const std::int64_t clamped = std::clamp(instantMilliseconds, earliestInstant, latestInstant);
    const std::int64_t second = floorDivide(clamped, 1000);
    // Offsets are under a day, so the local second stays far inside 64 bits.
    const std::int64_t local = second + data_->offsetAt(second);
    const std::int64_t days = floorDivide(local, secondsPerDay);
    const std::int64_t ofDay = local - days * secondsPerDay;
    LocalDateTime result = civilFromDays(days);
    result.hour = static_cast<int>(ofDay / 3600);
    result.minute = static_cast<int>(ofDay / 60 % 60);
    result.second = static_cast<int>(ofDay % 60);
    // In UTC, -1 ms gives second -1, day -1 and second 86399 of that day, with -1 + 1000 = 999
    // left: 1969-12-31 23:59:59.999.
    result.millisecond = static_cast<int>(clamped - second * 1000);
    return result;
}

namespace {

// The instants at which the wall clock reads `local` (seconds), earliest first; empty in a gap.
// `before` receives the offset in force a day earlier.
std::vector<std::int64_t> occurrences(const TimeZone::Data& data, std::int64_t local,
                                      std::int64_t& before) {
    before = data.offsetAt(local - secondsPerDay);
    const std::int64_t after = data.offsetAt(local + secondsPerDay);
    // The first two offsets come from a day to either side, the other two from the instants which
    // those would give.
    std::array<std::int64_t, 4> candidates{before, after, data.offsetAt(local - before),
                                           data.offsetAt(local - after)};
    std::vector<std::int64_t> found;
    for (std::int64_t offset : candidates) {
        const std::int64_t t = local - offset;
        // An offset fits only if it is in force at the instant it produces. Say clocks go back
        // from +7200 to +3600 at second 3600: wall time 9000 gives 1800 and 5400, and both fit. If
        // they go forward instead, neither does.
        if (data.offsetAt(t) == offset && std::find(found.begin(), found.end(), t) == found.end()) {
            found.push_back(t);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Refuses fields out of range instead of carrying them over, leap second 60 included. The weekday
// is not looked at.
bool validFields(const LocalDateTime& local) {
    return local.year >= 1 && local.year <= 9999 && local.month >= 1 && local.month <= 12 &&
           local.day >= 1 && local.day <= daysInMonth(local.year, local.month) && local.hour >= 0 &&
           local.hour <= 23 && local.minute >= 0 && local.minute <= 59 && local.second >= 0 &&
           local.second <= 59 && local.millisecond >= 0 && local.millisecond <= 999;
}

}  // namespace

std::optional<std::int64_t> TimeZone::instant(const LocalDateTime& local) const {
    if (!validFields(local)) {
        return std::nullopt;
    }
    const std::int64_t wall = daysFromCivil(local.year, local.month, local.day) * secondsPerDay +
                              local.hour * 3600 + local.minute * 60 + local.second;
    std::int64_t before = 0;
    const auto found = occurrences(*data_, wall, before);
    // A repeated time means its first occurrence. A skipped one takes the old offset and so lands
    // after the gap: 02:30 in a one-hour gap from 02:00 reads 03:30.
    const std::int64_t second = found.empty() ? wall - before : found.front();
    return std::clamp(second * 1000 + local.millisecond, earliestInstant, latestInstant);
}

// Differs from instant only when midnight is skipped: instant would move it on by the length of
// the gap, while here the day begins at the change itself.
std::optional<std::int64_t> TimeZone::startOfDay(int year, int month, int day) const {
    LocalDateTime midnight;
    midnight.year = year;
    midnight.month = month;
    midnight.day = day;
    if (!validFields(midnight)) {
        return std::nullopt;
    }
    const std::int64_t wall = daysFromCivil(year, month, day) * secondsPerDay;
    std::int64_t before = 0;
    const auto found = occurrences(*data_, wall, before);
    if (!found.empty()) {
        return std::clamp(found.front() * 1000, earliestInstant, latestInstant);
    }
    // Midnight was skipped: the day starts when the clocks moved, found between the instant
    // midnight would have been under the old offset and under the new one.
    std::int64_t high = wall - before;                    // after the change
    // For a change from -10800 to -7200 at midnight, high is wall + 10800, the change itself, and
    // low is wall + 7199. The extra second keeps low before a change that falls on its upper
    // neighbour.
    std::int64_t low = wall - data_->offsetAt(high) - 1;  // before it
    const std::int64_t oldOffset = data_->offsetAt(low);
    // low keeps the old offset and high a different one. Once they are neighbours, high is the
    // first second after the change.
    while (high - low > 1) {
        const std::int64_t middle = low + (high - low) / 2;
        if (data_->offsetAt(middle) == oldOffset) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return std::clamp(high * 1000, earliestInstant, latestInstant);
}

}  // namespace orvell
