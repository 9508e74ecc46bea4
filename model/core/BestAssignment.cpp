#include "BestAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The minimum-cost assignment of n rows to m >= n columns of cost (n x m,
// row by row). Returns the column of each row, or nullopt when some row
// finds only columns of infinite path cost (path costs that overflow).
class PathSolver {
public:
    PathSolver(const std::vector<double> &cost, std::size_t n, std::size_t m)
        : cost_(cost), n_(n), m_(m), u_(n, 0.0), v_(m, 0.0), pathCost_(m), path_(m, 0), colOfRow_(n, -1),
          rowOfCol_(m, -1), rowSeen_(n), colSeen_(m), remaining_(m)
    {
    }

    std::optional<std::vector<int>> Solve()
    {
        for (std::size_t row = 0; row < n_; ++row) {
            double shortest = 0.0;
            const std::ptrdiff_t sink = ShortestPath(row, shortest);
            if (sink < 0)
                return std::nullopt;
            // The dual variables, in the order that fixes their rounding.
            u_[row] += shortest;
            for (std::size_t i = 0; i < n_; ++i)
                if (rowSeen_[i] && i != row)
                    u_[i] += shortest - pathCost_[std::size_t(colOfRow_[i])];
            for (std::size_t j = 0; j < m_; ++j)
                if (colSeen_[j])
                    v_[j] -= shortest - pathCost_[j];
            // Flip the path from the sink back to the new row.
            std::size_t j = std::size_t(sink);
            for (;;) {
                const std::size_t i = path_[j];
                rowOfCol_[j] = std::ptrdiff_t(i);
                const std::ptrdiff_t previous = colOfRow_[i];
                colOfRow_[i] = std::ptrdiff_t(j);
                if (i == row)
                    break;
                j = std::size_t(previous);
            }
        }
        std::vector<int> columns(n_);
        for (std::size_t i = 0; i < n_; ++i)
            columns[i] = int(colOfRow_[i]);
        return columns;
    }

private:
    // The free column at the end of the cheapest alternating path from row
    // (-1 when every remaining column costs +inf), and its cost in shortest.
    std::ptrdiff_t ShortestPath(std::size_t row, double &shortest)
    {
        std::size_t count = m_;
        for (std::size_t k = 0; k < m_; ++k)
            remaining_[k] = m_ - 1 - k;
        std::fill(rowSeen_.begin(), rowSeen_.end(), false);
        std::fill(colSeen_.begin(), colSeen_.end(), false);
        std::fill(pathCost_.begin(), pathCost_.end(), kInfinity);

        double reached = 0.0;
        std::size_t i = row;
        for (;;) {
            rowSeen_[i] = true;
            const double *costs = cost_.data() + i * m_;
            const double ui = u_[i];
            std::ptrdiff_t best = -1;
            double lowest = kInfinity;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t j = remaining_[k];
                const double reduced = reached + costs[j] - ui - v_[j];
                if (reduced < pathCost_[j]) {
                    path_[j] = i;
                    pathCost_[j] = reduced;
                }
                // Of equal costs a free column wins: it ends the path at once.
                if (pathCost_[j] < lowest || (pathCost_[j] == lowest && rowOfCol_[j] == -1)) {
                    lowest = pathCost_[j];
                    best = std::ptrdiff_t(k);
                }
            }
            reached = lowest;
            if (reached == kInfinity)
                return -1;
            const std::size_t j = remaining_[std::size_t(best)];
            colSeen_[j] = true;
            remaining_[std::size_t(best)] = remaining_[--count];
            if (rowOfCol_[j] == -1) {
                shortest = reached;
                return std::ptrdiff_t(j);
            }
            i = std::size_t(rowOfCol_[j]);
        }
    }

    const std::vector<double> &cost_;
    std::size_t n_, m_;
    std::vector<double> u_, v_, pathCost_;
    std::vector<std::size_t> path_;
    std::vector<std::ptrdiff_t> colOfRow_, rowOfCol_;
    std::vector<bool> rowSeen_, colSeen_;
    std::vector<std::size_t> remaining_;
};

} // namespace

std::optional<std::vector<int>> BestAssignment(const double *request, int rows, int cols)
{
    const std::size_t r = std::size_t(rows), c = std::size_t(cols);
    if (r == 0 || c == 0)
        return std::vector<int>(r, -1);
    for (std::size_t k = 0; k < r * c; ++k)
        if (!std::isfinite(request[k]))
            return std::nullopt;
    // The smaller dimension is the rows of the work: a tall plane is
    // transposed. Largest sum = smallest sum of the negated values, taken
    // as they are: a shift to costs of at least 0 would round them.
    const bool transposed = c < r;
    const std::size_t n = transposed ? c : r, m = transposed ? r : c;
    std::vector<double> cost(n * m);
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < c; ++j)
            cost[transposed ? j * m + i : i * m + j] = -request[i * c + j];
    std::optional<std::vector<int>> work = PathSolver(cost, n, m).Solve();
    if (!work || !transposed)
        return work;
    std::vector<int> columns(r, -1);
    for (std::size_t j = 0; j < c; ++j)
        columns[std::size_t((*work)[j])] = int(j);
    return columns;
}

double AssignedSum(const double *request, int rows, int cols, const std::vector<int> &columns)
{
    double sum = 0.0;
    for (int i = 0; i < rows; ++i)
        if (columns[std::size_t(i)] >= 0)
            sum += request[std::size_t(i) * std::size_t(cols) + std::size_t(columns[std::size_t(i)])];
    return sum;
}

std::optional<double> BestRequestSum(const double *request, int rows, int cols)
{
    const std::optional<std::vector<int>> columns = BestAssignment(request, rows, cols);
    if (!columns)
        return std::nullopt;
    return AssignedSum(request, rows, cols, *columns);
}
