// Centroid linkage by the generic agglomerative search: every node keeps a nearest neighbour
// among the lower-numbered active nodes, found again only when that neighbour has gone; a
// binary min-heap of those distances picks the next merge. Squared distances throughout,
// square roots only in the output. The active nodes' rows are also kept eight to a panel in
// ascending node order (ActivePanels), and a search for a nearest neighbour computes the
// distances to all of its candidates at once (bit for bit the one-pair sums, lanes side by side)
// before comparing them in ascending order, so merges and ties are those of comparing one pair
// at a time.
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include "FastClusterWrapper/ActivePanels.hpp"
#include "FastClusterWrapper/SquaredDistances.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using index_t = int32_t;

// A squared distance came out NaN.
struct nan_error {};

class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* data, index_t n, index_t dim)
        : data_(data), dim_(dim), n_(n),
          centroids_(std::make_unique_for_overwrite<double[]>(static_cast<size_t>(n - 1) * static_cast<size_t>(dim))),
          members_(static_cast<size_t>(2 * n - 1), 0) {
        for (index_t i = 0; i < n; ++i) members_[static_cast<size_t>(i)] = 1;
    }

    void merge(index_t a, index_t b, index_t c) {
        const double ma = members_[static_cast<size_t>(a)];
        const double mb = members_[static_cast<size_t>(b)];
        const double* rowA = row(a);
        const double* rowB = row(b);
        double* rowC = mutableRow(c);
        for (index_t k = 0; k < dim_; ++k) rowC[k] = (ma * rowA[k] + mb * rowB[k]) / (ma + mb);
        members_[static_cast<size_t>(c)] = members_[static_cast<size_t>(a)] + members_[static_cast<size_t>(b)];
    }

    index_t members(index_t node) const { return members_[static_cast<size_t>(node)]; }

    const double* row(index_t node) const {
        return node < n_ ? data_ + static_cast<size_t>(node) * static_cast<size_t>(dim_)
                         : centroids_.get() + static_cast<size_t>(node - n_) * static_cast<size_t>(dim_);
    }

private:
    double* mutableRow(index_t node) {
        return centroids_.get() + static_cast<size_t>(node - n_) * static_cast<size_t>(dim_);
    }

    const double* data_;
    index_t dim_;
    index_t n_;
    std::unique_ptr<double[]> centroids_;  // row k belongs to node n + k, written by its merge before any read
    std::vector<index_t> members_;
};

// Node numbers ordered by their key; the sift rules decide between equal keys.
class binary_min_heap {
public:
    binary_min_heap(double* keys, index_t nodeCount, index_t size)
        : A_(keys), I_(static_cast<size_t>(nodeCount)), R_(static_cast<size_t>(nodeCount)), size_(size) {}

    // Position p holds node p + 1.
    void heapifyShifted() {
        for (index_t p = 0; p < size_; ++p) {
            I_[static_cast<size_t>(p)] = p + 1;
            R_[static_cast<size_t>(p + 1)] = p;
        }
        for (index_t p = size_ / 2 - 1; p >= 0; --p) siftDown(p);
    }

    index_t top() const { return I_[0]; }

    void updateGeq(index_t node, double key) {
        A_[node] = key;
        siftDown(R_[static_cast<size_t>(node)]);
    }

    void remove(index_t node) {
        --size_;
        const index_t position = R_[static_cast<size_t>(node)];
        const index_t moved = I_[static_cast<size_t>(size_)];
        R_[static_cast<size_t>(moved)] = position;
        I_[static_cast<size_t>(position)] = moved;
        if (A_[moved] <= A_[node]) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

    void replace(index_t oldNode, index_t newNode, double key) {
        const index_t position = R_[static_cast<size_t>(oldNode)];
        R_[static_cast<size_t>(newNode)] = position;
        I_[static_cast<size_t>(position)] = newNode;
        const bool up = key <= A_[oldNode];
        A_[newNode] = key;
        if (up) {
            siftUp(position);
        } else {
            siftDown(position);
        }
    }

private:
    double key(index_t position) const { return A_[I_[static_cast<size_t>(position)]]; }

    void swapPositions(index_t a, index_t b) {
        std::swap(I_[static_cast<size_t>(a)], I_[static_cast<size_t>(b)]);
        R_[static_cast<size_t>(I_[static_cast<size_t>(a)])] = a;
        R_[static_cast<size_t>(I_[static_cast<size_t>(b)])] = b;
    }

    void siftDown(index_t position) {
        index_t child = 2 * position + 1;
        while (child < size_) {
            if (!(key(child) < key(position))) {
                ++child;
                if (child >= size_ || !(key(child) < key(position))) return;
            } else if (child + 1 < size_ && key(child + 1) < key(child)) {
                ++child;
            }
            swapPositions(position, child);
            position = child;
            child = 2 * position + 1;
        }
    }

    void siftUp(index_t position) {
        while (position > 0) {
            const index_t parent = (position - 1) / 2;
            if (!(key(position) < key(parent))) return;
            swapPositions(position, parent);
            position = parent;
        }
    }

    double* A_;               // keys by node number
    std::vector<index_t> I_;  // position -> node
    std::vector<index_t> R_;  // node -> position
    index_t size_;
};

// The active nodes in ascending order. Every node number is linked in from the start, so a
// merged cluster is active as soon as it exists; a successor of 0 marks a removed node.
class ActiveNodes {
public:
    explicit ActiveNodes(index_t count) : succ_(static_cast<size_t>(count + 1)), pred_(static_cast<size_t>(count + 1)) {
        for (index_t v = 0; v <= count; ++v) {
            succ_[static_cast<size_t>(v)] = v + 1;
            pred_[static_cast<size_t>(v)] = v - 1;
        }
    }

    index_t start() const { return start_; }
    index_t successor(index_t node) const { return succ_[static_cast<size_t>(node)]; }
    bool isActive(index_t node) const { return succ_[static_cast<size_t>(node)] != 0; }

    void remove(index_t node) {
        const index_t next = succ_[static_cast<size_t>(node)];
        if (node == start_) {
            start_ = next;
        } else {
            const index_t previous = pred_[static_cast<size_t>(node)];
            succ_[static_cast<size_t>(previous)] = next;
            pred_[static_cast<size_t>(next)] = previous;
        }
        succ_[static_cast<size_t>(node)] = 0;
    }

private:
    std::vector<index_t> succ_;
    std::vector<index_t> pred_;
    index_t start_ = 0;
};

struct Merge {
    index_t a;
    index_t b;
    double squaredDistance;
};

class CentroidLinkage {
public:
    CentroidLinkage(const double* data, index_t n, index_t dim)
        : n_(n), dim_(dim), dissimilarity_(data, n, dim), panels_(dim, n), neighbour_(static_cast<size_t>(2 * n - 2)),
          key_(static_cast<size_t>(2 * n - 2)), active_(2 * n - 1), heap_(key_.data(), 2 * n - 1, n - 1) {}

    std::vector<Merge> run() {
        for (index_t i = 0; i < n_; ++i) panels_.append(i, dissimilarity_.row(i));
        initialNeighbours();
        heap_.heapifyShifted();
        std::vector<Merge> merges;
        merges.reserve(static_cast<size_t>(n_ - 1));
        for (index_t c = n_; c <= 2 * n_ - 2; ++c) {
            mergeNext(c, merges);
        }
        return merges;
    }

    // Input rows under the cluster a merge made.
    index_t clusterSize(const Merge& merge) const {
        return dissimilarity_.members(merge.a) + dissimilarity_.members(merge.b);
    }

private:
    void setNeighbour(index_t node, index_t neighbour, double distance) {
        neighbour_[static_cast<size_t>(node)] = neighbour;
        key_[static_cast<size_t>(node)] = distance;
    }

    // Every input row's nearest lower-numbered row (the first of the strictly closest), four rows
    // at a time: one pass over the panels of the rows below the first of them, then the few rows
    // between them one pair at a time. At the start slot j holds row j.
    void initialNeighbours() {
        constexpr index_t block = 4;
        for (index_t first = 1; first < n_; first += block) {
            const index_t count = std::min(block, n_ - first);
            const double* queries[block];
            for (index_t q = 0; q < count; ++q) queries[q] = dissimilarity_.row(first + q);
            size_t stride = 0;
            const double* below = panels_.distancesToFirstSlots(queries, count, first, stride);
            for (index_t q = 0; q < count; ++q) {
                const index_t i = first + q;
                const double* distances = below + static_cast<size_t>(q) * stride;
                index_t best = 0;
                double bestDistance = checked(distances[0]);
                for (index_t j = 1; j < i; ++j) {
                    const double distance =
                        checked(j < first ? distances[j]
                                          : fastcluster_detail::squaredDistance(queries[q], dissimilarity_.row(j), dim_));
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = j;
                    }
                }
                setNeighbour(i, best, bestDistance);
            }
        }
    }

    static double checked(double distance) {
        if (std::isnan(distance)) throw nan_error{};
        return distance;
    }

    // The nearest active node below `node`: the start first, then strictly closer ones in
    // ascending order (the panels hold exactly the active nodes, in that order).
    std::pair<index_t, double> nearestBelow(index_t node) {
        return panels_.nearest(dissimilarity_.row(node), node, [] { throw nan_error{}; });
    }

    void mergeNext(index_t c, std::vector<Merge>& merges) {
        index_t a = heap_.top();
        while (!active_.isActive(neighbour_[static_cast<size_t>(a)])) {
            const auto [neighbour, distance] = nearestBelow(a);
            neighbour_[static_cast<size_t>(a)] = neighbour;
            heap_.updateGeq(a, distance);
            a = heap_.top();
        }
        const index_t b = neighbour_[static_cast<size_t>(a)];
        active_.remove(a);
        active_.remove(b);
        merges.push_back({a, b, key_[static_cast<size_t>(a)]});
        if (c == 2 * n_ - 2) return;
        panels_.remove(a);
        panels_.remove(b);

        dissimilarity_.merge(a, b, c);
        const auto [neighbour, distance] = nearestBelow(c);
        setNeighbour(c, neighbour, distance);
        panels_.append(c, dissimilarity_.row(c));
        heap_.remove(b > active_.start() ? b : active_.start());
        heap_.replace(a, c, distance);
    }

    index_t n_;
    index_t dim_;
    CentroidDissimilarity dissimilarity_;
    fastcluster_detail::ActivePanels panels_;
    std::vector<index_t> neighbour_;
    std::vector<double> key_;
    ActiveNodes active_;
    binary_min_heap heap_;
};

int32_t clusterInto(const double* data, index_t n, index_t dim, double* out) {
    CentroidLinkage linkage(data, n, dim);
    const std::vector<Merge> merges = linkage.run();
    for (size_t k = 0; k < merges.size(); ++k) {
        const Merge& merge = merges[k];
        double* row = out + 4 * k;
        row[0] = merge.a < merge.b ? merge.a : merge.b;
        row[1] = merge.a < merge.b ? merge.b : merge.a;
        row[2] = std::sqrt(merge.squaredDistance);
        row[3] = linkage.clusterSize(merge);
    }
    return 0;
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                                        uint64_t outLength) noexcept {
    constexpr uint64_t limit = uint64_t{1} << 31;
    if (data == nullptr || out == nullptr) return 1;
    if (n == 0) return 0;
    if (dim == 0) return 1;
    if (n >= limit || dim >= limit) return 2;
    if (outLength < 4 * (n - 1)) return 3;
    if (n == 1) return 0;
    try {
        return clusterInto(data, static_cast<index_t>(n), static_cast<index_t>(dim), out);
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const nan_error&) {
        return 5;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
