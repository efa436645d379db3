/*
 * Reads one iCalendar item into a reminder record and rewrites its text for an edit, keeping each
 * untouched line byte for byte. Reading goes through libical: parseItem checks the size, finds the
 * task and converts its values. Writing works on the text itself: structureOf indexes lines and
 * blocks, TaskEditor collects the changes, and LinePlan puts the new text together. Both sides
 * must pick the same task, so firstTask and taskBlock follow one rule, and editItem parses before
 * and after a change to check it. splitItem uses the same line index to part a task from the other
 * components.
 */
#include "connectors/reminders/VdirItem.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "connectors/reminders/ItemTimeZones.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell::reminders::vdir {

namespace {

// ---- libical helpers ----

void useNonFatalErrors() {
    // The setting is global to libical and its default may abort the process on a bad value. Each
    // entry point that builds libical objects calls this first, from whichever thread it runs on.
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// Frees the whole tree. The component and property pointers found inside it are borrowed and end
// with the root.
struct ComponentFree {
    void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// A VTODO with RECURRENCE-ID describes one changed occurrence of a repeating task, not the task
// itself.
bool hasRecurrenceId(icalcomponent* component) {
    return icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

// The first VTODO without RECURRENCE-ID, in file order.
icalcomponent* firstTask(icalcomponent* root) {
    // The parser gives null when it finds no component in the text.
    if (root == nullptr) {
        return nullptr;
    }
    const icalcomponent_kind kind = icalcomponent_isa(root);
    if (kind == ICAL_VTODO_COMPONENT) {
        return hasRecurrenceId(root) ? nullptr : root;
    }
    // libical puts an XROOT around a text with several top-level components; a lone VCALENDAR or
    // VTODO comes back as the root itself.
    if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT) {
        return nullptr;
    }
    for (icalcomponent* child = icalcomponent_get_first_component(root, ICAL_ANY_COMPONENT);
         child != nullptr; child = icalcomponent_get_next_component(root, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind childKind = icalcomponent_isa(child);
        if (childKind == ICAL_VTODO_COMPONENT && !hasRecurrenceId(child)) {
            return child;
        }
        // The inner loop moves the iterator held in the child, so the outer loop's place in the
        // root is kept.
        if (kind == ICAL_XROOT_COMPONENT && childKind == ICAL_VCALENDAR_COMPONENT) {
            // Tasks of a later calendar come after every component of this one.
            for (icalcomponent* task =
                     icalcomponent_get_first_component(child, ICAL_VTODO_COMPONENT);
                 task != nullptr;
                 task = icalcomponent_get_next_component(child, ICAL_VTODO_COMPONENT)) {
                if (!hasRecurrenceId(task)) {
                    return task;
                }
            }
        }
    }
    return nullptr;
}

// Reads TZID only; a parameter of another kind gives none, even when it is present.
std::optional<std::string> parameterText(icalproperty* property, icalparameter_kind kind) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, kind);
    if (parameter == nullptr) {
        return std::nullopt;
    }
    const char* text = kind == ICAL_TZID_PARAMETER ? icalparameter_get_tzid(parameter) : nullptr;
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// The limits are in milliseconds, so they are divided to compare with seconds. Checking before the
// multiplication keeps the product from overflowing.
std::optional<std::int64_t> checkedMilliseconds(time_t seconds) {
    const std::int64_t value = static_cast<std::int64_t>(seconds);
    if (value < earliestInstant / 1000 || value > latestInstant / 1000) {
        return std::nullopt;
    }
    return value * 1000;
}

// The instant a date-time names: UTC, or in its TZID's zone (see ItemTimeZones). None for
// floating times and zones not used.
std::optional<std::int64_t> zonedInstant(const icaltimetype& time, icalproperty* property,
                                         ItemTimeZones& zones) {
    if (time.is_date) {
        return std::nullopt;
    }
    // UTC is tested before TZID, so a time written with Z keeps its meaning whatever parameter
    // stands beside it.
    if (icaltime_is_utc(time)) {
        return checkedMilliseconds(icaltime_as_timet(time));
    }
    const std::optional<std::string> tzid = parameterText(property, ICAL_TZID_PARAMETER);
    if (!tzid) {
        return std::nullopt;
    }
    // libical never works out a file's own zone here: its expansion of a zone's rules has no
    // bound a file can't break.
    return zones.instant(*tzid, wallTime(time));
}

// A DUE or DTSTART as components in the store's zone: days as days, floating times as written.
std::optional<DateComponents> components(icalproperty* property, const icaltimetype& time,
                                         ItemTimeZones& zones, const TimeZone& zone) {
    // A refused time gives none, just like a missing one, so parseItem goes on to a later property
    // of the same name.
    if (!plausible(time)) {
        return std::nullopt;
    }
    if (time.is_date) {
        return DateComponents{time.year, time.month, time.day, std::nullopt, std::nullopt};
    }
    // For example, 09:00Z in a store zone one hour ahead of UTC becomes 10:00 on that day. Seconds
    // are not kept.
    if (const std::optional<std::int64_t> instant = zonedInstant(time, property, zones)) {
        const LocalDateTime local = zone.localDateTime(*instant);
        return DateComponents{local.year, local.month, local.day, local.hour, local.minute};
    }
    // Reached by floating times and also by times whose zone gave no instant: both keep the clock
    // time as written.
    return DateComponents{time.year, time.month, time.day, time.hour, time.minute};
}

// A point in time; floating times are taken in the store's zone.
std::optional<Date> pointInTime(icalproperty* property, const icaltimetype& time,
                                ItemTimeZones& zones, const TimeZone& zone) {
    if (!plausible(time)) {
        return std::nullopt;
    }
    // No instant here means a date, a floating time or a zone that is not used; the clock time is
    // then read in the store's zone.
    std::optional<std::int64_t> instant = zonedInstant(time, property, zones);
    if (!instant) {
        instant = zone.instant(wallTime(time));
    }
    // A date holds nanoseconds in 64 bits: about the years 1678 to 2261.
    constexpr std::int64_t representable = 9'000'000'000'000;
    // The bound is 9.0e18 nanoseconds either way, just inside the 64-bit limit of about 9.22e18,
    // so the conversion below can't overflow.
    if (!instant || *instant < -representable || *instant > representable) {
        return std::nullopt;
    }
    return Date(std::chrono::milliseconds(*instant));
}

// Null means there is no value; an empty text is still a value and comes back as an empty string.
std::optional<std::string> textOf(const char* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return repairUtf8(value);
}

// Wall-clock minutes on one running scale, with a missing time taken as midnight. Only the
// difference of two results is used: 09:00 and 17:00 on one day are 480 apart.
std::int64_t minutesOf(const DateComponents& date) {
    return daysFromCivil(date.year, date.month, date.day) * 1440 + date.hour.value_or(0) * 60 +
           date.minute.value_or(0);
}

// Needs the start and due already in the record, so parseItem calls it after its property loop.
// Alarms keep the file's order.
std::vector<ReminderAlarmRecord> alarmsOf(icalcomponent* task, ItemTimeZones& zones,
                                          const ReminderRecord& record, const TimeZone& zone) {
    std::vector<ReminderAlarmRecord> alarms;
    for (icalcomponent* alarm = icalcomponent_get_first_component(task, ICAL_VALARM_COMPONENT);
         alarm != nullptr; alarm = icalcomponent_get_next_component(task, ICAL_VALARM_COMPONENT)) {
        bool location = false;
        icalproperty* trigger = nullptr;
        // The loop runs to the end even once the trigger is found, because a property marking the
        // alarm as tied to a place may come after it.
        for (icalproperty* property = icalcomponent_get_first_property(alarm, ICAL_ANY_PROPERTY);
             property != nullptr;
             property = icalcomponent_get_next_property(alarm, ICAL_ANY_PROPERTY)) {
            const char* name = icalproperty_get_property_name(property);
            const std::string_view named = name == nullptr ? "" : name;
            location = location || named == "PROXIMITY" || named == "X-APPLE-STRUCTURED-LOCATION";
            if (icalproperty_isa(property) == ICAL_XLICERROR_PROPERTY) {
                // libical does not know PROXIMITY and keeps it only as a parse error naming it.
                const char* error = icalproperty_get_xlicerror(property);
                location = location || (error != nullptr &&
                                        std::string_view(error).ends_with("name: PROXIMITY"));
            }
            // The first TRIGGER counts; later ones are passed over.
            if (trigger == nullptr && icalproperty_isa(property) == ICAL_TRIGGER_PROPERTY) {
                trigger = property;
            }
        }
        if (trigger == nullptr) {
            continue;
        }
        const icaltriggertype value = icalproperty_get_trigger(trigger);
        // A non-null time means the trigger names a moment instead of an offset. If that moment
        // can't be converted the alarm is left out, since reading it as an offset would give zero
        // and make it fire at the due.
        if (!icaltime_is_null_time(value.time)) {
            if (const std::optional<Date> at = pointInTime(trigger, value.time, zones, zone)) {
                alarms.push_back(ReminderAlarmRecord::absolute(*at));
            }
            continue;
        }
        // Comes after the check for a fixed moment: an alarm tied to a place is kept when it also
        // has a time of its own, and left out when it has only an offset.
        if (location) {
            continue;
        }
        // In seconds, negative before the due: -PT15M gives -900.
        double offset = icaldurationtype_as_int(value.duration);
        // A trigger tied to the start counts from the due all the same, moved by the distance
        // between the two.
        icalparameter* related = icalproperty_get_first_parameter(trigger, ICAL_RELATED_PARAMETER);
        // Without RELATED, iCalendar counts a trigger from the start.
        const bool fromStart =
            related == nullptr || icalparameter_get_related(related) != ICAL_RELATED_END;
        // With a start of 09:00, a due of 17:00 and -PT15M, the offset is -900 + 60 * (540 - 1020)
        // = -29700 seconds, which from 17:00 is 08:45. When either has no time of day the offset
        // stays as written.
        if (fromStart && record.start && record.due && record.start->hasTime() &&
            record.due->hasTime()) {
            offset += 60.0 * static_cast<double>(minutesOf(*record.start) - minutesOf(*record.due));
        }
        alarms.push_back(ReminderAlarmRecord::relative(offset));
    }
    return alarms;
}

// Keeps the frequency and interval of the first RRULE; its other parts, such as an end or chosen
// weekdays, do not reach the record. Frequencies finer than daily give no repeat.
std::optional<ReminderRepeat> recurrenceOf(icalcomponent* task) {
    icalproperty* rule = icalcomponent_get_first_property(task, ICAL_RRULE_PROPERTY);
    if (rule == nullptr) {
        return std::nullopt;
    }
    const icalrecurrencetype value = icalproperty_get_rrule(rule);
    std::optional<ReminderRepeatFrequency> frequency;
    switch (value.freq) {
        case ICAL_DAILY_RECURRENCE:
            frequency = ReminderRepeatFrequency::daily;
            break;
        case ICAL_WEEKLY_RECURRENCE:
            frequency = ReminderRepeatFrequency::weekly;
            break;
        case ICAL_MONTHLY_RECURRENCE:
            frequency = ReminderRepeatFrequency::monthly;
            break;
        case ICAL_YEARLY_RECURRENCE:
            frequency = ReminderRepeatFrequency::yearly;
            break;
        default:
            return std::nullopt;
    }
    return ReminderRepeat{*frequency, value.interval > 0 ? value.interval : 1};
}

// ---- the text, line by line ----

struct Line {
    // The offsets point into the original text and cover all physical lines of a folded property,
    // so replacing or dropping a Line takes its continuations along.
    std::size_t begin = 0;
    std::size_t end = 0;  // after the line end
    std::string content;  // unfolded, without the line end
    std::string name;     // upper-case
};

// Changes ASCII letters only, so it does not depend on the locale and leaves the bytes of UTF-8
// characters alone.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Whether a text holds at most as many properties and components as an item may, counted on its
// lines before libical builds anything of it.
bool withinLimits(std::string_view text) {
    // Each BEGIN counts as a component, END lines count as nothing, and other lines that are not
    // continuations count as properties. Reaching a limit is allowed; the first line beyond it
    // ends the scan.
    std::size_t properties = 0;
    std::size_t components = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t newline = text.find('\n', position);
        const std::string_view line = text.substr(
            position, (newline == std::string_view::npos ? text.size() : newline) - position);
        position = newline == std::string_view::npos ? text.size() : newline + 1;
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || line == "\r") {
            continue;  // a folded line's continuation, or nothing
        }
        const std::string_view name = line.substr(0, line.find_first_of(";:"));
        if (name.size() == 5 && upper(name) == "BEGIN") {
            ++components;
        } else if (name.size() != 3 || upper(name) != "END") {
            ++properties;
        }
        if (properties > maximumItemProperties || components > maximumItemComponents) {
            return false;
        }
    }
    return true;
}

// Blank lines get an entry too, and each entry begins where the one before it ended. Together they
// cover the whole text, which is what lets LinePlan copy the untouched parts exactly.
std::vector<Line> linesOf(std::string_view text) {
    std::vector<Line> lines;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t newline = text.find('\n', position);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view physical = text.substr(
            position, (newline == std::string_view::npos ? text.size() : newline) - position);
        if (!physical.empty() && physical.back() == '\r') {
            physical.remove_suffix(1);
        }
        // A continuation loses its line end and one leading blank. On the very first line there is
        // nothing to continue, so it stands as a line of its own.
        if (!lines.empty() && !physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
            lines.back().content.append(physical.substr(1));
            lines.back().end = end;
        } else {
            Line line;
            line.begin = position;
            line.end = end;
            line.content = std::string(physical);
            lines.push_back(std::move(line));
        }
        position = end;
    }
    // Names are taken only after unfolding because a fold may fall inside one: "SUM" followed by "
    // MARY:x" has the name SUMMARY.
    for (Line& line : lines) {
        const std::size_t stop = line.content.find_first_of(";:");
        line.name = upper(std::string_view(line.content).substr(0, stop));
    }
    return lines;
}

// The value of a content line: after the first colon outside quotes.
std::string_view valueOf(const Line& line) {
    // Quotes matter because a parameter may hold a colon: in DUE;TZID="a:b":20240501 the value is
    // 20240501. A line without such a colon has an empty value.
    bool quoted = false;
    for (std::size_t i = 0; i < line.content.size(); ++i) {
        const char c = line.content[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ':' && !quoted) {
            return std::string_view(line.content).substr(i + 1);
        }
    }
    return {};
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// One BEGIN to END stretch. The members first, last and properties are indices into
// Structure::lines, and last means something only when closed is true.
struct Block {
    std::string kind;
    std::size_t first = 0;  // BEGIN line
    std::size_t last = 0;   // END line
    bool closed = false;
    bool topLevel = false;
    std::vector<std::size_t> properties;  // direct ones
    std::vector<std::size_t> children;    // block indices
};

// Blocks stand in the order of their BEGIN lines, so a parent comes before its children. LinePlan
// and TaskEditor keep references to it, so it has to outlive them.
struct Structure {
    std::vector<Line> lines;
    std::vector<Block> blocks;

    // The first match wins. The name must be given in upper case, as the line names are stored
    // that way.
    std::optional<std::size_t> property(const Block& block, std::string_view name) const {
        for (std::size_t index : block.properties) {
            if (lines[index].name == name) {
                return index;
            }
        }
        return std::nullopt;
    }
    // A missing UID and an empty one both give an empty string.
    std::string uid(const Block& block) const {
        const auto index = property(block, "UID");
        return index ? std::string(trimmed(valueOf(lines[*index]))) : std::string();
    }
};

// Keeps a stack of open blocks. An END that does not match the innermost one is ignored, so an
// alarm without its END also leaves the task around it unclosed, and taskBlock then refuses the
// task.
Structure structureOf(std::string_view text) {
    Structure structure;
    structure.lines = linesOf(text);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < structure.lines.size(); ++i) {
        const Line& line = structure.lines[i];
        if (line.name == "BEGIN") {
            Block block;
            block.kind = upper(trimmed(valueOf(line)));
            block.first = i;
            // Top level means directly inside an outermost calendar, or outside any calendar. A
            // VCALENDAR itself never is, and neither is an alarm inside a task.
            if (open.empty()) {
                block.topLevel = block.kind != "VCALENDAR";
            } else {
                const Block& parent = structure.blocks[open.back()];
                block.topLevel = parent.kind == "VCALENDAR" && open.size() == 1;
                // The block's index is the present size, because it is added just below. That push
                // may move the vector, so the reference to the parent must not be used after it.
                structure.blocks[open.back()].children.push_back(structure.blocks.size());
            }
            open.push_back(structure.blocks.size());
            structure.blocks.push_back(std::move(block));
        } else if (line.name == "END") {
            if (!open.empty() &&
                structure.blocks[open.back()].kind == upper(trimmed(valueOf(line)))) {
                structure.blocks[open.back()].last = i;
                structure.blocks[open.back()].closed = true;
                open.pop_back();
            }
        } else if (!open.empty()) {
            structure.blocks[open.back()].properties.push_back(i);
        }
    }
    return structure;
}

// Makes the same choice as firstTask. An unclosed task ends the search instead of passing to a
// later one, so an edit can't land on a different task.
std::optional<std::size_t> taskBlock(const Structure& structure) {
    for (std::size_t i = 0; i < structure.blocks.size(); ++i) {
        const Block& block = structure.blocks[i];
        if (block.topLevel && block.kind == "VTODO" &&
            !structure.property(block, "RECURRENCE-ID")) {
            if (!block.closed) {
                return std::nullopt;
            }
            return i;
        }
    }
    return std::nullopt;
}

RemindersStoreError unreadable() {
    return RemindersStoreError::saveFailed("The reminder's file can't be read.");
}

// ---- writing values ----

std::string lineEndOf(std::string_view text) {
    // Judged by the first line break alone. A text without any gets a bare newline.
    const std::size_t newline = text.find('\n');
    return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n"
                                                                                         : "\n";
}

// Takes ownership of the property and frees it; callers must not use it afterwards. The result
// carries its own line end.
std::string rendered(icalproperty* property, const std::string& lineEnd) {
    char* written = icalproperty_as_ical_string_r(property);
    std::string out = written == nullptr ? std::string() : std::string(written);
    std::free(written);
    icalproperty_free(property);
    // libical writes CRLF at folds as well as at the end, so each pair inside the text is reduced,
    // not just the last.
    if (lineEnd != "\r\n") {
        std::string converted;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') {
                continue;
            }
            converted.push_back(out[i]);
        }
        out = std::move(converted);
    }
    return out;
}

// Fractions of a second are dropped, and the UTC zone makes libical write the time with a trailing
// Z.
icaltimetype utcTime(Date date) {
    const time_t seconds = static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count());
    return icaltime_from_timet_with_zone(seconds, 0, icaltimezone_get_utc_timezone());
}

// Sets no zone, so the value is written as plain clock time: 1 May 2024 at 09:30 becomes
// 20240501T093000. Without an hour it is written as a date only.
icaltimetype floatingTime(const DateComponents& date) {
    icaltimetype time = icaltime_null_time();
    time.year = date.year;
    time.month = date.month;
    time.day = date.day;
    if (date.hasTime()) {
        time.hour = *date.hour;
        time.minute = date.minute.value_or(0);
        time.is_date = 0;
    } else {
        time.is_date = 1;
    }
    return time;
}

// The texts go to libical as C strings, which end at the first NUL, so the rest would be lost
// without notice.
void refuseNul(const std::string& value) {
    if (value.find('\0') != std::string::npos) {
        throw RemindersStoreError::saveFailed("A text holds a NUL character.");
    }
}

// Unlike a summary or description, a URL is written without escaping, so a line break in it would
// start a new line of the file.
void refuseControls(const std::string& url) {
    for (const char c : url) {
        // As a signed char, the bytes of non-ASCII characters would be negative and be taken for
        // controls.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            throw RemindersStoreError::saveFailed("The link holds a control character.");
        }
    }
}

// What an edit does to the lines of a text: lines replaced or dropped, lines added before a
// given line.
class LinePlan {
public:
    // Keeps a view and a reference, so the text and the structure must both outlive the plan. The
    // structure must be that of this same text.
    LinePlan(std::string_view text, const Structure& structure)
        : text_(text), structure_(structure) {}

    // Replacing and dropping write to the same entry, so the last call for a line decides. The new
    // text must bring its own line end.
    void replace(std::size_t line, std::string with) { replaced_[line] = std::move(with); }
    void drop(std::size_t line) { replaced_[line] = std::nullopt; }
    // Both ends are included.
    void dropRange(std::size_t first, std::size_t last) {
        for (std::size_t i = first; i <= last; ++i) {
            drop(i);
        }
    }
    // Several texts before one line come out in the order they were added. The line must exist, as
    // result() looks additions up by existing lines.
    void addBefore(std::size_t line, std::string text) { added_[line].push_back(std::move(text)); }

    std::string result() const {
        std::string out;
        out.reserve(text_.size() + 256);
        for (std::size_t i = 0; i < structure_.lines.size(); ++i) {
            const auto added = added_.find(i);
            // Additions are written before the line's own fate is looked at, so they appear even
            // when that line is dropped.
            if (added != added_.end()) {
                for (const std::string& text : added->second) {
                    out += text;
                }
            }
            const auto replaced = replaced_.find(i);
            if (replaced == replaced_.end()) {
                const Line& line = structure_.lines[i];
                out.append(text_.substr(line.begin, line.end - line.begin));
            } else if (replaced->second) {
                out += *replaced->second;
            }
        }
        return out;
    }

private:
    std::string_view text_;
    const Structure& structure_;
    std::map<std::size_t, std::optional<std::string>> replaced_;
    std::map<std::size_t, std::vector<std::string>> added_;
};

// Gathers the changes to one task by property name and gives the new text at the end. Names must
// be in upper case, and the task must be a closed block.
class TaskEditor {
public:
    TaskEditor(std::string_view text, const Structure& structure, std::size_t task)
        : structure_(structure),
          task_(structure.blocks[task]),
          plan_(text, structure),
          lineEnd_(lineEndOf(text)) {
        // New properties have to stand before the task's nested components, so they go in front of
        // the first one, or in front of END:VTODO when there is none.
        insertAt_ =
            task_.children.empty() ? task_.last : structure.blocks[task_.children.front()].first;
    }

    // Replaces the first line of the property, drops the others; adds one when there is none.
    void set(std::string_view name, icalproperty* property) {
        std::string line = rendered(property, lineEnd_);
        bool placed = false;
        for (std::size_t index : task_.properties) {
            // A line already dropped is not used again, so set() after remove() adds a fresh line.
            if (structure_.lines[index].name != name || dropped_.contains(index)) {
                continue;
            }
            if (!placed) {
                plan_.replace(index, line);
                placed = true;
            } else {
                drop(index);
            }
        }
        if (!placed) {
            // The property may have been added by an earlier set() and not yet be in the text; its
            // pending line is then changed, which avoids a second one.
            const auto earlier = addedProperties_.find(std::string(name));
            if (earlier != addedProperties_.end()) {
                earlier->second = line;
            } else {
                addedProperties_.emplace(std::string(name), line);
                addedOrder_.push_back(std::string(name));
            }
        }
    }

    // Takes out every line of that name, and also a line that an earlier set() was going to add.
    void remove(std::string_view name) {
        for (std::size_t index : task_.properties) {
            if (structure_.lines[index].name == name) {
                drop(index);
            }
        }
        const auto earlier = addedProperties_.find(std::string(name));
        if (earlier != addedProperties_.end()) {
            addedProperties_.erase(earlier);
            std::erase(addedOrder_, std::string(name));
        }
    }

    // Drops the alarms, all of them or those without a point in time of their own.
    void dropAlarms(bool keepAbsolute) {
        for (std::size_t child : task_.children) {
            const Block& block = structure_.blocks[child];
            if (block.kind != "VALARM") {
                continue;
            }
            if (keepAbsolute) {
                // An alarm counts as having its own point in time when its TRIGGER line says
                // VALUE=DATE-TIME, in either case of letters.
                const auto trigger = structure_.property(block, "TRIGGER");
                if (trigger && upper(structure_.lines[*trigger].content).find("VALUE=DATE-TIME") !=
                                   std::string::npos) {
                    continue;
                }
            }
            plan_.dropRange(block.first, block.closed ? block.last : block.first);
        }
    }

    // The trigger is zero seconds from the due. RELATED=END is needed because a plain trigger
    // would count from the start. alarmsOf reads it back as a relative alarm with offset 0.
    void addAlarmAtDue() {
        for (const char* line : {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Reminder",
                                 "TRIGGER;RELATED=END:PT0S", "END:VALARM"}) {
            alarms_ += line;
            alarms_ += lineEnd_;
        }
    }

    // Call it once, as the last step: it hands the pending lines to the plan, and a second call
    // would add them again. Properties go in before alarms, which keeps that order when both land
    // in front of END:VTODO.
    std::string result() {
        for (const std::string& name : addedOrder_) {
            plan_.addBefore(insertAt_, addedProperties_.at(name));
        }
        if (!alarms_.empty()) {
            plan_.addBefore(task_.last, alarms_);
        }
        return plan_.result();
    }

private:
    // Notes the line here as well as in the plan, so that set() can tell it is gone.
    void drop(std::size_t index) {
        dropped_.insert(index);
        plan_.drop(index);
    }

    const Structure& structure_;
    const Block& task_;
    LinePlan plan_;
    std::string lineEnd_;
    std::size_t insertAt_ = 0;
    std::set<std::size_t> dropped_;
    std::map<std::string, std::string> addedProperties_;
    // The names in the order they were first set, which the sorted map does not keep. Both hold
    // the same names at all times.
    std::vector<std::string> addedOrder_;
    std::string alarms_;
};

icalrecurrencetype_frequency frequencyOf(ReminderRepeatFrequency frequency) {
    switch (frequency) {
        case ReminderRepeatFrequency::daily:
            return ICAL_DAILY_RECURRENCE;
        case ReminderRepeatFrequency::weekly:
            return ICAL_WEEKLY_RECURRENCE;
        case ReminderRepeatFrequency::monthly:
            return ICAL_MONTHLY_RECURRENCE;
        case ReminderRepeatFrequency::yearly:
            return ICAL_YEARLY_RECURRENCE;
    }
    // Reached only by a value outside the enumeration.
    return ICAL_DAILY_RECURRENCE;
}

}  // namespace

// A text over the limits or without a task returns early, before isReminder is set; that flag
// tells the caller whether the record means anything.
ParsedItem parseItem(std::string_view raw, const TimeZone& zone) {
    useNonFatalErrors();
    const std::string text = repairUtf8(raw);
    ParsedItem item;
    // Checked on the repaired text, since that is what libical gets.
    if (!withinLimits(text)) {
        return item;
    }
    ComponentPtr root(icalparser_parse_string(text.c_str()));
    icalcomponent* task = firstTask(root.get());
    if (task == nullptr) {
        return item;
    }
    // The component around the task is where the file's own VTIMEZONE blocks stand. It is null
    // when the task is the root.
    ItemTimeZones zones(icalcomponent_get_parent(task));
    item.isReminder = true;
    ReminderRecord& record = item.record;
    if (const char* uid = icalcomponent_get_uid(task); uid != nullptr && *uid != '\0') {
        item.uid = repairUtf8(uid);
    }
    // For most fields the first usable value wins: the guards test whether the record is still
    // unfilled, so an empty or refused value leaves room for a later one.
    for (icalproperty* property = icalcomponent_get_first_property(task, ICAL_ANY_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(task, ICAL_ANY_PROPERTY)) {
        switch (icalproperty_isa(property)) {
            case ICAL_SUMMARY_PROPERTY:
                if (record.title.empty()) {
                    record.title = textOf(icalproperty_get_summary(property)).value_or("");
                }
                break;
            case ICAL_DESCRIPTION_PROPERTY:
                if (!record.notes) {
                    record.notes = textOf(icalproperty_get_description(property));
                }
                break;
            case ICAL_URL_PROPERTY:
                if (!record.url) {
                    record.url = textOf(icalproperty_get_url(property));
                }
                break;
            case ICAL_PRIORITY_PROPERTY: {
                const int priority = icalproperty_get_priority(property);
                // A priority outside 0 to 9 becomes 0, which means none.
                record.priority = priority >= 0 && priority <= 9 ? priority : 0;
                break;
            }
            case ICAL_DUE_PROPERTY:
                if (!record.due) {
                    record.due = components(property, icalproperty_get_due(property), zones, zone);
                }
                break;
            case ICAL_DTSTART_PROPERTY:
                if (!record.start) {
                    record.start =
                        components(property, icalproperty_get_dtstart(property), zones, zone);
                }
                break;
            case ICAL_COMPLETED_PROPERTY:
                if (!record.completionDate) {
                    record.completionDate =
                        pointInTime(property, icalproperty_get_completed(property), zones, zone);
                }
                break;
            case ICAL_CREATED_PROPERTY:
                if (!record.creationDate) {
                    record.creationDate =
                        pointInTime(property, icalproperty_get_created(property), zones, zone);
                }
                break;
            case ICAL_LASTMODIFIED_PROPERTY:
                if (!record.lastModifiedDate) {
                    record.lastModifiedDate =
                        pointInTime(property, icalproperty_get_lastmodified(property), zones, zone);
                }
                break;
            default:
                break;
        }
    }
    // STATUS outranks the COMPLETED date, and a cancelled task counts as completed. Only without a
    // STATUS does having a completion date decide.
    icalproperty* status = icalcomponent_get_first_property(task, ICAL_STATUS_PROPERTY);
    if (status != nullptr) {
        const icalproperty_status value = icalproperty_get_status(status);
        record.isCompleted = value == ICAL_STATUS_COMPLETED || value == ICAL_STATUS_CANCELLED;
    } else {
        record.isCompleted = record.completionDate.has_value();
    }
    // Has to follow the loop: DUE and DTSTART may come in either order, and the alarms need both.
    record.alarms = alarmsOf(task, zones, record, zone);
    record.recurrence = recurrenceOf(task);
    item.zoneNotUsed = zones.zoneNotUsed();
    return item;
}

// Parts the edit leaves unset keep their lines. The bytes of the given text are edited, not the
// repaired copy parseItem reads. Throws when no task can be found or the result fails the last
// check.
std::string editItem(std::string_view text, const ReminderEdit& edit, Date now) {
    useNonFatalErrors();
    const Structure structure = structureOf(text);
    const std::optional<std::size_t> task = taskBlock(structure);
    if (!task) {
        throw unreadable();
    }
    // What the task holds now, for the steps that depend on it.
    const ParsedItem before = parseItem(text, TimeZone::utc());
    if (!before.isReminder) {
        throw unreadable();
    }

    TaskEditor editor(text, structure, *task);
    if (edit.title) {
        // The value is checked before libical makes a property of it, so nothing is left to free
        // when the check throws.
        refuseNul(*edit.title);
        editor.set("SUMMARY", icalproperty_new_summary(edit.title->c_str()));
    }
    if (edit.notes.isRemoved()) {
        editor.remove("DESCRIPTION");
    } else if (const std::string* notes = edit.notes.value()) {
        refuseNul(*notes);
        editor.set("DESCRIPTION", icalproperty_new_description(notes->c_str()));
    }
    if (edit.url.isRemoved()) {
        editor.remove("URL");
    } else if (const std::string* url = edit.url.value()) {
        refuseControls(*url);
        editor.set("URL", icalproperty_new_url(url->c_str()));
    }
    if (edit.priority) {
        // Zero means no priority, which is written as no line at all.
        if (*edit.priority == 0) {
            editor.remove("PRIORITY");
        } else {
            editor.set("PRIORITY", icalproperty_new_priority(std::clamp(*edit.priority, 0, 9)));
        }
    }
    // Whether the due, as it is after its own step, has a time of day.
    bool dueHasTime = before.record.due && before.record.due->hasTime();
    if (edit.due.isRemoved()) {
        editor.remove("DUE");
        // The start goes with the due, so no start date stays behind alone.
        editor.remove("DTSTART");
        dueHasTime = false;
    } else if (const DateComponents* value = edit.due.value()) {
        editor.remove("DURATION");  // a task has a due or a duration, never both
        editor.set("DUE", icalproperty_new_due(floatingTime(*value)));
        dueHasTime = value->hasTime();
    }
    // A choice about the alert replaces all alarms, those with a fixed moment too. A due of a day
    // without a time gets no alarm even when one is asked for.
    if (edit.alertAtDue) {
        editor.dropAlarms(false);
        if (*edit.alertAtDue && dueHasTime) {
            editor.addAlarmAtDue();
        }
    } else if (edit.due.isRemoved()) {
        // Offsets have no due left to count from, while alarms with their own moment still hold.
        editor.dropAlarms(true);
    }
    if (!edit.recurrence.isUnchanged()) {
        editor.remove("RRULE");
        if (const ReminderRepeat* repeat = edit.recurrence.value()) {
            icalrecurrencetype rule;
            // The structure starts out uninitialised, and libical marks its unused parts with
            // special values rather than zeros.
            icalrecurrencetype_clear(&rule);
            rule.freq = frequencyOf(repeat->frequency);
            // Limited before it is narrowed: 70000 becomes 1000, where a plain cast to short would
            // give 4464.
            rule.interval = static_cast<short>(std::clamp<std::int64_t>(repeat->interval, 1, 1000));
            editor.set("RRULE", icalproperty_new_rrule(rule));
        }
    }
    // Only a real change touches these lines, so completing a finished task again keeps its first
    // completion date, and a cancelled one stays cancelled.
    if (edit.completed && *edit.completed != before.record.isCompleted) {
        if (*edit.completed) {
            editor.set("STATUS", icalproperty_new_status(ICAL_STATUS_COMPLETED));
            editor.set("COMPLETED", icalproperty_new_completed(utcTime(now)));
        } else {
            editor.set("STATUS", icalproperty_new_status(ICAL_STATUS_NEEDSACTION));
            editor.remove("COMPLETED");
            // Progress from the finished state would contradict a task that is open again.
            editor.remove("PERCENT-COMPLETE");
        }
    }
    // Written on every call, even when the edit changes nothing else.
    editor.set("LAST-MODIFIED", icalproperty_new_lastmodified(utcTime(now)));
    editor.set("DTSTAMP", icalproperty_new_dtstamp(utcTime(now)));
    std::string result = editor.result();
    // The lines changed must be those of the task libical reads, whatever the text's shape.
    const ParsedItem after = parseItem(result, TimeZone::utc());
    // If libical no longer finds a task, or finds one with another UID, the new text is thrown
    // away and the caller keeps the old one.
    if (!after.isReminder || after.uid != before.uid) {
        throw RemindersStoreError::saveFailed("The reminder's file can't be changed safely.");
    }
    return result;
}

// The smallest calendar that parseItem and editItem accept. Its empty SUMMARY and its STATUS give
// later edits a line to replace in place.
std::string newItemText(const std::string& uid, Date now) {
    useNonFatalErrors();
    refuseNul(uid);
    const std::string lineEnd = "\r\n";
    std::string out =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvell//Reminders//EN\r\n"
        "BEGIN:VTODO\r\n";
    out += rendered(icalproperty_new_uid(uid.c_str()), lineEnd);
    out += rendered(icalproperty_new_dtstamp(utcTime(now)), lineEnd);
    out += rendered(icalproperty_new_created(utcTime(now)), lineEnd);
    out += rendered(icalproperty_new_lastmodified(utcTime(now)), lineEnd);
    out += "SUMMARY:\r\nSTATUS:NEEDS-ACTION\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    return out;
}

// Gives two texts with the same calendar lines around them. With task A, a changed occurrence of A
// and an event, the first holds A and its occurrence, the second the event. Throws when there is
// no closed task.
SplitItem splitItem(std::string_view text) {
    const Structure structure = structureOf(text);
    const std::optional<std::size_t> task = taskBlock(structure);
    if (!task) {
        throw unreadable();
    }
    const std::string uid = structure.uid(structure.blocks[*task]);
    std::vector<std::size_t> group;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < structure.blocks.size(); ++i) {
        const Block& block = structure.blocks[i];
        // Time zones belong to neither side and so stay in both texts, as either may refer to
        // them. Nested blocks are skipped because they go along with the block around them.
        if (!block.topLevel || block.kind == "VTIMEZONE") {
            continue;
        }
        // Without a UID nothing ties an occurrence to the task, so it is counted among the others.
        const bool override = block.kind == "VTODO" && !uid.empty() &&
                              structure.uid(block) == uid &&
                              structure.property(block, "RECURRENCE-ID");
        (i == *task || override ? group : others).push_back(i);
    }
    const auto without = [&](const std::vector<std::size_t>& blocks) {
        LinePlan plan(text, structure);
        for (std::size_t index : blocks) {
            const Block& block = structure.blocks[index];
            // An unclosed block has no known last line, so everything from its BEGIN to the end of
            // the text goes.
            plan.dropRange(block.first, block.closed ? block.last : structure.lines.size() - 1);
        }
        return plan.result();
    };
    SplitItem split;
    split.task = without(others);
    // With nothing but the task and its occurrences, rest is left unset instead of holding an
    // empty calendar.
    if (!others.empty()) {
        split.rest = without(group);
    }
    return split;
}

}  // namespace orvell::reminders::vdir
