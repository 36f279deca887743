// Score mode (-T) of the header scan: each list rule that hits adds its
// weight, once per message, and the sum against the threshold decides.
//
//   score_settled    true when the answers still out, and the relays not yet
//                    read, can no longer change the verdict: the outcome's
//                    result is then set, and the sure hits counted
//   score_final      the verdict once every check has ended
//   score_candidate  a blocked message names the first relay that a counted
//                    rule listed (none when only the sender's domain counted)
#ifndef CHECKER_SCORE_H
#define CHECKER_SCORE_H

#include "scanner.h"

[[nodiscard]] bool score_settled(scan_state &s);
void score_final(scan_state &s);
void score_candidate(scan_state &s);

#endif
