/*
 * Rounds a value to the nearest level of an evenly stepped range, either by adding up steps from
 * the minimum (WalkLevels) or from a LevelTable that holds those same sums. Levels hands out the
 * table for a range from a small cache that each thread has to itself. The constructor sorts the
 * range into a kind; where a table could not reproduce the walk, Unusual goes back to it. TextOf
 * keeps the log text of each level, so that a level is formatted once per table.
 */
#include "EngineLevels.h"

#include "LogText.h"
#include "Quantiser.h"

#include <array>
#include <bit>
#include <cfenv>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

// Inexact and underflow are left out, since ordinary rounding raises them.
constexpr int kWatchedFlags = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;

} // namespace

// Raises the flag as well as returning NaN, so a caller that tests the floating-point flags
// afterwards sees an error.
double UndefinedLevel()
{
    std::feraiseexcept(FE_INVALID);
    return std::numeric_limits<double>::quiet_NaN();
}

// Steps up to the first level above the value, then picks the nearer neighbour, the lower one on a
// tie. From 0 to 3 with 2 bits the step is 1: 1.4 stops at upper = 2 and gives 1, and so does 1.5.
double WalkLevels(double minimum, double maximum, double bits, double value)
{
    if (std::isnan(value))
        return value;
    if (value <= minimum)
        return minimum;
    if (value >= maximum)
        return maximum;
    // Written as a negated range test so that NaN bits are refused too.
    if (!(bits >= 1.0 && bits <= kMaxResolution))
        return UndefinedLevel();

    const double steps = std::pow(2.0, bits) - 1.0;
    const double step = (maximum - minimum) / steps;
    double upper = minimum;
    while (value >= upper) {
        const double next = upper + step;
        if (!(next > upper))    // the sum no longer grows: the walk would never end
            return UndefinedLevel();
        upper = next;
    }
    const double lower = upper - step;
    return std::fabs(lower - value) <= std::fabs(upper - value) ? lower : upper;
}

LevelTable::LevelTable(double minimum, double maximum, double bits)
    : minimum_(minimum), maximum_(maximum), bits_(bits)
{
    // No value lies strictly between such ends, so the answer is one of them and no levels are
    // needed.
    if (minimum >= maximum) {
        kind_ = Kind::Clamped;
    } else if (!(minimum < maximum)) {   // a NaN end
        kind_ = Kind::Walk;
    } else if (!(bits >= 1.0 && bits <= kMaxResolution)) {
        kind_ = Kind::Undefined;
    }
    if (kind_ != Kind::Table) {
        // Only the two end slots can have a text here.
        texts_.resize(2);
        return;
    }

    // Built with the flags held: a flag raised here would be one the walk of
    // some value raises too, and then the walk itself is used (kind Walk).
    std::fenv_t environment;
    std::feholdexcept(&environment);

    const double steps = std::pow(2.0, bits) - 1.0;
    // The same expressions as in WalkLevels, so that the table's sums match the walk's to the last
    // bit.
    step_ = (maximum - minimum) / steps;

    // Rounding can make a sum grow by less than the step, but by at least half
    // of it while it grows at all: twice the level count bounds a table.
    const std::size_t bound = 2 * (std::size_t(steps) + 1) + 16;
    bool stalled = false;
    bool bounded = true;
    levels_.reserve(std::size_t(steps) + 2);
    levels_.push_back(minimum);
    double level = minimum;
    while (level < maximum) {
        const double next = level + step_;
        if (!(next > level)) {
            stalled = true;
            break;
        }
        if (levels_.size() >= bound) {
            bounded = false;
            break;
        }
        // Levels rise strictly, and when the loop ends normally the last one is at or above the
        // maximum.
        levels_.push_back(next);
        level = next;
    }
    lowers_.resize(levels_.size());
    lowers_[0] = minimum;   // never chosen: the first level above a value is l(1) or later
    // Recomputed as the walk does it; through rounding this can differ from levels_[k - 1].
    for (std::size_t k = 1; k < levels_.size(); ++k)
        lowers_[k] = levels_[k] - step_;

    const bool raised = std::fetestexcept(kWatchedFlags) != 0;
    // Taken after the flags are read: a tiny step can overflow here, which the isfinite test below
    // catches instead.
    inverseStep_ = 1.0 / step_;
    std::fesetenv(&environment);

    if (stalled) {
        kind_ = Kind::Undefined;
    } else if (raised || !bounded || !std::isfinite(step_) || !std::isfinite(inverseStep_)) {
        kind_ = Kind::Walk;
        levels_.clear();
        lowers_.clear();
    } else {
        kind_ = Kind::Table;
        last_ = int(levels_.size()) - 1;
    }
    // Two end slots, then two for each level: the level itself and its lower neighbour.
    texts_.resize(2 + levels_.size() * 2);
}

double LevelTable::Unusual(double value, int *slot) const
{
    *slot = kNoSlot;
    if (kind_ == Kind::Walk)
        return WalkLevels(minimum_, maximum_, bits_, value);
    return UndefinedLevel();
}

// Slot 2k stands for levels_[k] and slot 2k + 1 for lowers_[k], so slot 5 is lowers_[2], kept in
// texts_[7]. An empty text means not formatted yet.
const std::string &LevelTable::TextOf(int slot) const
{
    static const std::string none;
    if (slot == kNoSlot)
        return none;
    std::string &text = texts_[std::size_t(slot + 2)];
    if (text.empty()) {
        double value;
        if (slot == kMinimumSlot)
            value = minimum_;
        else if (slot == kMaximumSlot)
            value = maximum_;
        else if (slot % 2 == 0)
            value = levels_[std::size_t(slot / 2)];
        else
            value = lowers_[std::size_t(slot / 2)];
        AppendLogItem(text, value);
    }
    return text;
}

namespace {

struct Key {
    std::uint64_t minimum, maximum, bits;
    bool operator==(const Key &) const = default;
};

// Compares bit patterns, so a range with a NaN end still finds its table, and +0.0 and -0.0 get
// separate ones.
Key KeyOf(double minimum, double maximum, double bits)
{
    return {std::bit_cast<std::uint64_t>(minimum), std::bit_cast<std::uint64_t>(maximum),
            std::bit_cast<std::uint64_t>(bits)};
}

constexpr std::size_t kCachedTables = 8;

struct TableCache {
    std::array<std::unique_ptr<LevelTable>, kCachedTables> tables;
    std::array<Key, kCachedTables> keys{};
    std::size_t next = 0;
};

} // namespace

// The reference stays good until the entry is replaced: tables are overwritten in turn, so the
// eighth miss after its creation destroys it.
const LevelTable &Levels(double minimum, double maximum, double bits)
{
    thread_local TableCache cache;
    const Key key = KeyOf(minimum, maximum, bits);
    for (std::size_t n = 0; n < kCachedTables; ++n)
        if (cache.tables[n] && cache.keys[n] == key)
            return *cache.tables[n];
    const std::size_t n = cache.next;
    cache.next = (cache.next + 1) % kCachedTables;
    cache.tables[n] = std::make_unique<LevelTable>(minimum, maximum, bits);
    // Set after the table is built: if building throws, the old table still stands beside its own
    // key.
    cache.keys[n] = key;
    return *cache.tables[n];
}
