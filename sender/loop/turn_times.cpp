/*
 * Adds up stage times turn by turn, then turns the sums into means for the second's line.
 */
#include "sender/loop/turn_times.h"

#include <algorithm>

#include "sender/loop/loop_rules.h"

namespace qvsend {

void TurnTimes::add(const StageTimes& turn) {
    sum.get += turn.get;
    sum.lock += turn.lock;
    sum.vp += turn.vp;
    sum.send += turn.send;
    sum.drain += turn.drain;
    sum.write += turn.write;
    sum.total += turn.total;
    max_total = std::max(max_total, turn.total);
}

// Divides unchecked, so turns must not be 0. Totals of 4 and 8 ms over 2 turns give a mean of 6
// and a longest of 8.
void TurnTimes::fill(SecondLine& l, double turns) const {
    l.total = sum.total / turns;
    l.get = sum.get / turns;
    l.lock = sum.lock / turns;
    l.vp = sum.vp / turns;
    l.send = sum.send / turns;
    l.drain = sum.drain / turns;
    l.write = sum.write / turns;
    l.max_total = max_total;
}

}  // namespace qvsend
