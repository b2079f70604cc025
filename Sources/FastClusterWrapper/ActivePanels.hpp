#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

namespace fastcluster_detail {

// The rows of the linkage's active nodes, eight to a panel in ascending node order (see
// SquaredDistances), so that a nearest-neighbour search reads them panel by panel. A removed node
// leaves a hole, and the store closes the holes once they reach a quarter of the live rows, so a
// search reads at most a quarter more lanes than it has candidates.
class ActivePanels {
public:
    // Room for `nodes` rows: the linkage's n input rows, plus new clusters while holes wait.
    ActivePanels(int32_t dim, int32_t nodes);

    // Adds a node numbered above every node stored so far.
    void append(int32_t node, const double* row);
    void remove(int32_t node);

    // Among the live nodes numbered below `limit`, in ascending order: the first at the strictly
    // smallest squared distance from `x`, and that distance. At least one such node must exist.
    // Throws the linkage's NaN signal through `onNaN` when a candidate's distance is NaN.
    template <typename OnNaN>
    std::pair<int32_t, double> nearest(const double* x, int32_t limit, OnNaN onNaN) {
        const int32_t slots = slotsBelow(limit);
        computeDistances(x, slots);
        int32_t best = -1;
        for (int32_t slot = 0; slot < slots; ++slot) {
            if (!live_[static_cast<size_t>(slot)]) continue;
            const double distance = laneDistances_[static_cast<size_t>(slot)];
            if (distance != distance) onNaN();
            if (best < 0 || distance < laneDistances_[static_cast<size_t>(best)]) best = slot;
        }
        return {nodes_[static_cast<size_t>(best)], laneDistances_[static_cast<size_t>(best)]};
    }

    // The squared distances from each of `queries` rows to the rows in slots 0 to `slots` - 1, in
    // one pass over their panels: query q's to slot j at result[q * stride + j].
    const double* distancesToFirstSlots(const double* const* xs, int32_t queries, int32_t slots, size_t& stride);

private:
    int32_t slotsBelow(int32_t limit) const;
    void collectPanels(int32_t slots);
    void computeDistances(const double* x, int32_t slots);
    void compact();
    double* lane(int32_t slot) const;

    int32_t dim_;
    std::vector<int32_t> nodes_;        // slot -> node, ascending
    std::vector<char> live_;            // slot -> still active
    std::vector<int32_t> slotOfNode_;   // node -> slot
    size_t capacity_ = 0;                  // slots the panels have room for
    std::unique_ptr<double[]> panels_;    // written before read: a panel is cleared when first used
    int32_t holes_ = 0;
    std::vector<const double*> panelStarts_;  // scratch of a search
    std::vector<double> laneDistances_;       // scratch: one distance per slot searched
};

}  // namespace fastcluster_detail
