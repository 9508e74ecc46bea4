#pragma once

// The converter levels of one (minimum, maximum, bits) as a table: the
// rounded running sums l(0) = minimum, l(k) = l(k-1) + step, computed once.
// Looking a value up gives the same level as walking the sums, bit for bit.

#include <cmath>
#include <cstddef>
#include <vector>

class LevelTable {
public:
    enum class Kind {
        Clamped,     // minimum >= maximum: every value goes to an end, no walk
        Table,       // the levels are in the table
        Walk,        // the table would raise floating-point flags the walk
                     // may not (infinite step, overflowing sums): walk instead
        Undefined,   // resolution out of range, or the sums stop growing
    };

    LevelTable(double minimum, double maximum, double bits);

    double minimum() const { return minimum_; }
    double maximum() const { return maximum_; }
    double bits() const { return bits_; }
    Kind kind() const { return kind_; }

    // The quantised value and, through *slot, which level it is (a slot of
    // LevelOf, or kNoSlot for a value that is not one of the stored levels).
    double Quantise(double value, int *slot) const
    {
        if (value <= minimum_) {
            *slot = kMinimumSlot;
            return minimum_;
        }
        if (value >= maximum_) {
            *slot = kMaximumSlot;
            return maximum_;
        }
        if (value != value) {
            *slot = kNoSlot;
            return value;
        }
        if (kind_ != Kind::Table) [[unlikely]]
            return Unusual(value, slot);
        // An estimate of the first level above the value, corrected against
        // the stored sums: the sums, not the estimate, decide. The estimate
        // is off by one at most unless the step is within a few units in the
        // last place of the levels; the search covers that case.
        // levels_[last_] >= maximum > value and levels_[0] = minimum < value
        // keep k inside the table.
        const double estimate = (value - minimum_) * inverseStep_;
        int k = estimate < double(last_) ? int(estimate) + 1 : last_;
        k += levels_[k] <= value;
        k -= levels_[k - 1] > value;
        if (levels_[k] <= value || levels_[k - 1] > value) [[unlikely]]
            k = Search(value, k);
        const double upper = levels_[k];
        const double lower = lowers_[k];
        if (std::fabs(lower - value) <= std::fabs(upper - value)) {
            *slot = 2 * k + 1;
            return lower;
        }
        *slot = 2 * k;
        return upper;
    }

    double Quantise(double value) const
    {
        int slot;
        return Quantise(value, &slot);
    }

    // Quantise of every value, in place. Without a branch that depends on
    // the value, so that values on both sides of the range do not cost
    // mispredicted jumps.
    void QuantiseAll(double *values, std::size_t count) const;

    // The margin of the one-lookup quantiser (see BuildDecisions), a power of
    // two below 1/8; 0 where it is not used and every lookup corrects its
    // estimate against the sums.
    double margin() const { return margin_; }

    // The level a slot of Quantise stands for (not kNoSlot). A log writes
    // each level's text once and looks it up by slot.
    double LevelOf(int slot) const;

    static constexpr int kNoSlot = -3;
    static constexpr int kMinimumSlot = -2;
    static constexpr int kMaximumSlot = -1;

private:
    double Unusual(double value, int *slot) const;
    int Search(double value, int k) const;
    int DecisionOf(double value) const;
    void BuildDecisions();

    double minimum_;
    double maximum_;
    double bits_;
    Kind kind_ = Kind::Table;
    double step_ = 0.0;
    double inverseStep_ = 0.0;
    int last_ = 0;
    std::vector<double> levels_;   // l(0) .. l(last_), l(last_) >= maximum, then +inf
    std::vector<double> lowers_;   // l(k) - step, the level below l(k); then +inf
    // The one-lookup quantiser: decision r of a value in (minimum, maximum)
    // is 2k - 2 where it goes to the lower level of l(k) and 2k - 1 where it
    // goes to l(k); decisions_[r] is that level. scale_ is twice the inverse
    // step; lastDecision_ the decision of the largest value below the maximum.
    std::vector<double> decisions_;
    // thresholds_[j]: the least value of decision j or more, for j = 1 ..
    // lastDecision_; -inf below them and +inf above them.
    std::vector<double> thresholds_;
    double scale_ = 0.0;
    double margin_ = 0.0;
    int lastDecision_ = 0;
};

// The table of (minimum, maximum, bits) from a small per-thread cache keyed
// by the exact bits of the three doubles. The reference is valid until the
// next call on the same thread.
const LevelTable &Levels(double minimum, double maximum, double bits);
