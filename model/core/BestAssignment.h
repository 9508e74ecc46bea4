#pragma once

// The best answer a request plane allows: the assignment of one neuron per
// row and per column (one per row when rows <= cols, else one per column)
// with the largest sum of request values, and that sum.
//
// Shortest augmenting paths (Crouse, "On implementing 2D rectangular
// assignment algorithms", IEEE Trans. Aerospace and Electronic Systems
// 52(4), 2016), on the negated plane with the smaller dimension as the
// rows. Several assignments can be optimal, and the doubles of the path
// costs decide between nearly optimal ones, so the order of the work is
// fixed: rows are added in order; a path search scans the columns from the
// last one, and a column leaves the scan by taking the last remaining one
// into its place; of equal path costs the first one scanned wins unless a
// later column is free; path costs are (reached + cost) - u - v, from 0.0.
// This is the order of SciPy's linear_sum_assignment (1.10, maximize=True),
// whose assignments the Python tests compare with.

#include <cstddef>
#include <optional>
#include <vector>

// The column of each row in the best assignment, -1 for a row left without
// one (rows > cols). Nullopt when a request value is not finite, or when
// the path costs overflow so that no assignment of finite cost remains.
std::optional<std::vector<int>> BestAssignment(const double *request, int rows, int cols);

// The request values of the best assignment added one by one in row-major
// order from 0.0, as RequestSum adds a network's winners, so that a network
// that found it gets the same double. Nullopt as for BestAssignment.
std::optional<double> BestRequestSum(const double *request, int rows, int cols);

// The sum of the request values at (row, columns[row]) for every row with a
// column, in row order from 0.0.
double AssignedSum(const double *request, int rows, int cols, const std::vector<int> &columns);
