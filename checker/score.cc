// Score mode (-T): when the answers still out can no longer change the
// verdict, the score it ends with, and the relay a blocked message names.
#include "score.h"

#include "reading.h"

// -T: whether the answers still out, and the relays not yet read, can no
// longer change the verdict. Each rule not counted yet may still add its
// weight (a hit that is already in, ahead in the order, surely does); a -C
// hit or an allow of the rules file still possible could end the message
// not blocked, a deny of the rules file could block it. A field that names
// more relays than are kept blocks whatever the score, before the sender's
// domain counts: one still to be read is a block still possible, and the
// domain's hits may then never count; one read, as a failure of the
// reading, ends the relays where it stands, and the checks before it
// decide nothing early. A /first rule asks no relay read after the first
// one left. For a reading of a field in doubt neither allows nor a
// negative weight count.
bool score_settled(scan_state &s) {
  const run_config &run = *s.run;
  zone_score &score = s.outcome->score;
  const bool more_relays = !s.reading_done;
  bool allow_possible = more_relays && run.rules_path;
  // A block whatever the score: a deny of the rules file, or a field still
  // to be read that names more relays than are kept.
  bool block_possible = more_relays;
  int low = score.total, high = score.total;
  // What the rules not counted yet may still add below zero: sure hits,
  // and the hits that may come.
  int sure_negative = 0, open_negative = 0;
  bool open = false;
  score_hit sure_hits[ZONE_RULES_MAX];
  uint32_t sure_count = 0;
  for (uint32_t e = s.head; e < s.tail; ++e) {
    const event_kind kind = s.events[e].kind;
    if (kind == event_kind::overfull || kind == event_kind::read_error ||
        kind == event_kind::out_of_memory)
      return false;
    if (kind != event_kind::check) continue;
    const checked_address &c = s.checked[s.events[e].checked_index];
    if (c.rules.result == rules_result::allowed && !c.doubtful) allow_possible = true;
    if (c.rules.result == rules_result::denied) block_possible = true;
  }
  for (int i = 0; i < run.zone_count; ++i) {
    const zone_rule &rule = run.zone_rules[i];
    const bool allows = rule.kind == rule_kind::record_allows;
    if (score.counted & (1u << i)) continue;
    // Relays still to be read: for /first, those that may be the first left.
    const bool more_for_rule = more_relays && !(rule.first_only && s.first_open == 0);
    bool may = (more_for_rule || (!s.relays_done && rule_asks_domain(rule.kind))) && !allows;
    bool will = false;
    if (allows && more_for_rule) allow_possible = true;
    // The relays ahead, from the rule the current one has reached.
    for (uint32_t e = s.head; e < s.tail && !s.relays_done; ++e) {
      if (s.events[e].kind != event_kind::check || rule_asks_domain(rule.kind)) continue;
      const checked_address &c = s.checked[s.events[e].checked_index];
      if (c.rules.result == rules_result::denied) continue;
      if (c.rules.result == rules_result::allowed && !c.doubtful) continue;
      if (c.begun && c.progress.rule > i) continue;
      if (rule.first_only && c.later) continue;
      // Nothing allows a reading in doubt, nor does a negative weight count.
      if (c.doubtful && (allows || rule.weight < 0)) continue;
      rule_outcome out = zone_rule_outcome(run, s.batch, i, c.lookups);
      if (allows) {
        if (out == rule_outcome::waiting || out == rule_outcome::allows) allow_possible = true;
      } else if (out == rule_outcome::hit && !will) {
        will = true;
        score_hit &h = sure_hits[sure_count++];
        h = {static_cast<uint8_t>(i), false, c.addr, false, {}};
        h.has_code = zone_rule_code(run, s.batch, i, c.lookups, h.code);
      } else if (out == rule_outcome::waiting) {
        may = true;
      }
    }
    if (rule_asks_domain(rule.kind) && s.domain_asked &&
        !(s.relays_done && s.domain_progress.rule > i)) {
      rule_outcome out = zone_rule_outcome(run, s.batch, i, s.domain_lookups);
      if (out == rule_outcome::hit && more_relays) {
        may = true;
      } else if (out == rule_outcome::hit && !will) {
        will = true;
        score_hit &h = sure_hits[sure_count++];
        h = {static_cast<uint8_t>(i), true, {}, false, {}};
        h.has_code = zone_rule_code(run, s.batch, i, s.domain_lookups, h.code);
      }
      may = may || out == rule_outcome::waiting;
    }
    if (will) {
      low += rule.weight;
      high += rule.weight;
      if (rule.weight < 0) sure_negative += rule.weight;
    } else if (may) {
      if (rule.weight > 0) high += rule.weight;
      else low += rule.weight;
      if (rule.weight < 0) open_negative += rule.weight;
      open = open || rule.weight != 0;
    }
  }
  scan_outcome &o = *s.outcome;
  if (high < run.threshold && !block_possible) {
    // The sure hits are not counted: an allow may still come before them.
    o.result = verdict::not_blocked;
    open = open || sure_count > 0;
    o.score_least = score.total + sure_negative + open_negative;
  } else if (low >= run.threshold && !allow_possible) {
    // The hits already in count as the walk will count them.
    for (uint32_t k = 0; k < sure_count; ++k) {
      score.hits[score.hit_count++] = sure_hits[k];
      score.total += run.zone_rules[sure_hits[k].rule].weight;
      score.counted |= 1u << sure_hits[k].rule;
    }
    o.result = verdict::blocked;
    o.score_least = low;
  } else {
    return false;
  }
  o.score_open = open;
  o.by = decided_by::score;
  return true;
}

// The score decides once every check has ended.
void score_final(scan_state &s) {
  scan_outcome &o = *s.outcome;
  if (o.by != decided_by::nothing && o.by != decided_by::score) return;
  o.by = decided_by::score;
  o.result = o.score.total >= s.run->threshold ? verdict::blocked : verdict::not_blocked;
}

// A blocked message in score mode names the first relay that a counted
// rule listed.
void score_candidate(scan_state &s) {
  scan_outcome &o = *s.outcome;
  o.address_blocked = false;
  const uint32_t none = UINT32_MAX;
  uint32_t first = none;
  for (uint32_t k = 0; k < o.score.hit_count; ++k) {
    if (o.score.hits[k].of_domain) continue;
    for (int doubtful = 0; doubtful < 2; ++doubtful) {
      uint32_t at = 0;
      int index = reading_distinct_find(s, o.score.hits[k].relay, doubtful != 0, &at);
      if (index >= 0 && static_cast<uint32_t>(index) < first) first = static_cast<uint32_t>(index);
    }
  }
  if (first == none) return;
  o.candidate = s.checked[first].addr;
  o.have_candidate = true;
  o.address_blocked = true;
  o.candidate_doubtful = s.checked[first].doubtful;
}
