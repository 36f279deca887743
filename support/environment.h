// The process environment, as the programs read it: qmail hands the envelope
// (SENDER, RECIPIENT, RPLINE, DTLINE) and DNSCACHEIP over this way.
//
//   environment_value   the text after "=" of the first environment entry
//                       whose name is exactly name, or null (also for a
//                       null name)
#ifndef SUPPORT_ENVIRONMENT_H
#define SUPPORT_ENVIRONMENT_H

const char *environment_value(const char *name);

#endif
