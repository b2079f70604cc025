/*
 * Keeps the active rows transposed into panels of panelWidth lanes, one slot per node and with
 * slots in ascending node order, so the distance kernels can read many rows at once. append fills
 * the next slot and remove only marks it dead; compact squeezes out dead slots and rewrites the
 * node-to-slot map. Nodes must be appended in ascending order, because slotsBelow binary-searches
 * the slot-to-node list. Each search gathers panel start pointers into panelStarts_ and leaves one
 * distance per lane in laneDistances_, which the next search overwrites.
 */
#include "FastClusterWrapper/ActivePanels.hpp"

#include "FastClusterWrapper/SquaredDistances.hpp"

#include <algorithm>
#include <stdexcept>

namespace fastcluster_detail {

namespace {

// Doubles in one panel: dim 3 gives 8 * 3 = 24.
size_t panelValues(int32_t dim) { return static_cast<size_t>(panelWidth) * static_cast<size_t>(dim); }

}  // namespace

// Holes never reach a quarter of the live rows, so the slots stay below 1.25 times the nodes
// (plus a panel's worth).
ActivePanels::ActivePanels(int32_t dim, int32_t nodes)
    : dim_(dim),
      capacity_((static_cast<size_t>(nodes) * 5 / 4 + 2 * panelWidth) / panelWidth * panelWidth),
      panels_(std::make_unique_for_overwrite<double[]>(capacity_ / panelWidth * panelValues(dim))) {
    // Example: for nodes 10, (12 + 16) / 8 * 8 gives 24 slots, which is three panels.
    nodes_.reserve(capacity_);
    slotOfNode_.reserve(static_cast<size_t>(2 * nodes));
    live_.reserve(capacity_);
}

double* ActivePanels::lane(int32_t slot) const {
    // Panel slot / 8 plus lane slot % 8; coordinate k of that row is k * panelWidth further on.
    // For dim 3, slot 10 starts at 24 + 2 = 26.
    return panels_.get() + static_cast<size_t>(slot / panelWidth) * panelValues(dim_) + static_cast<size_t>(slot % panelWidth);
}

void ActivePanels::append(int32_t node, const double* row) {
    const auto slot = static_cast<int32_t>(nodes_.size());
    // Only remove's compaction keeps the slot count under capacity_.
    if (static_cast<size_t>(slot) >= capacity_) throw std::length_error("linkage panels are full");
    nodes_.push_back(node);
    live_.push_back(1);
    // Node numbers not yet appended map to -1.
    if (static_cast<size_t>(node) >= slotOfNode_.size()) slotOfNode_.resize(static_cast<size_t>(node) + 1, -1);
    slotOfNode_[static_cast<size_t>(node)] = slot;
    // A new panel's other lanes are read (and ignored) before they hold rows.
    if (slot % panelWidth == 0) std::fill_n(lane(slot), panelValues(dim_), 0.0);
    double* values = lane(slot);
    for (int32_t k = 0; k < dim_; ++k) values[static_cast<size_t>(k) * panelWidth] = row[k];
}

void ActivePanels::remove(int32_t node) {
    live_[static_cast<size_t>(slotOfNode_[static_cast<size_t>(node)])] = 0;
    ++holes_;
    // Compacts once holes reach a quarter of the live slots. With 12 slots, 3 holes give 12 >= 9
    // and compact; 2 holes give 8 >= 10 and wait.
    if (4 * holes_ >= static_cast<int32_t>(nodes_.size()) - holes_) compact();
}

int32_t ActivePanels::slotsBelow(int32_t limit) const {
    // Dead slots count too, since their nodes stay in ascending place; callers skip them through
    // live_.
    return static_cast<int32_t>(std::lower_bound(nodes_.begin(), nodes_.end(), limit) - nodes_.begin());
}

void ActivePanels::collectPanels(int32_t slots) {
    // Rounds up to whole panels, so 10 slots give 2 panels and 16 lanes of output.
    const int32_t panels = (slots + panelWidth - 1) / panelWidth;
    panelStarts_.resize(static_cast<size_t>(panels));
    for (int32_t p = 0; p < panels; ++p) panelStarts_[static_cast<size_t>(p)] = lane(p * panelWidth);
}

void ActivePanels::computeDistances(const double* x, int32_t slots) {
    collectPanels(slots);
    laneDistances_.resize(panelStarts_.size() * panelWidth);
    panelSquaredDistances(x, panelStarts_.data(), static_cast<int32_t>(panelStarts_.size()), dim_, laneDistances_.data());
}

const double* ActivePanels::distancesToFirstSlots(const double* const* xs, int32_t queries, int32_t slots, size_t& stride) {
    collectPanels(slots);
    // Each query's row of results spans whole panels: 5 slots give a stride of 8.
    stride = panelStarts_.size() * panelWidth;
    laneDistances_.resize(stride * static_cast<size_t>(queries));
    panelSquaredDistancesForQueries(xs, queries, panelStarts_.data(), static_cast<int32_t>(panelStarts_.size()), dim_,
                                    laneDistances_.data());
    return laneDistances_.data();
}

// In place: a live row only ever moves to a lower slot, whose lane has been read already.
void ActivePanels::compact() {
    int32_t kept = 0;
    for (int32_t slot = 0; slot < static_cast<int32_t>(nodes_.size()); ++slot) {
        if (!live_[static_cast<size_t>(slot)]) continue;
        const double* from = lane(slot);
        double* to = lane(kept);
        for (int32_t k = 0; k < dim_; ++k) to[static_cast<size_t>(k) * panelWidth] = from[static_cast<size_t>(k) * panelWidth];
        nodes_[static_cast<size_t>(kept)] = nodes_[static_cast<size_t>(slot)];
        // Moved rows must update the node-to-slot map, or a later remove clears the wrong slot.
        slotOfNode_[static_cast<size_t>(nodes_[static_cast<size_t>(kept)])] = kept;
        ++kept;
    }
    nodes_.resize(static_cast<size_t>(kept));
    // After compaction every kept slot is live.
    live_.assign(static_cast<size_t>(kept), 1);
    holes_ = 0;
}

}  // namespace fastcluster_detail
