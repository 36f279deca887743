// Received fields of every shape the servers write, with arbitrary bytes in
// each slot the sending client fills: HELO, ident, qmail's and Sendmail's
// reverse names, envelope addresses, login and certificate names, Exim's
// helo= and ident=, and Exim's reverse name (host-name bytes, as Exim takes
// only such a name); and in the envelope of the site's own reinjections,
// which name no relay. Whatever the slots hold, the relay the server wrote is
// among the readings (the certain relay, or one of those in doubt; a field
// too full of readings is blocked, which is safe too), and a field that is
// not authenticated never becomes one. A field that names no relay gives
// none, or readings that may all be the client's (maybe_none): never a
// certain relay. A message whose first lines begin
// with a blank continues the field: those lines change neither. Broken as
// a relay breaks lines over 998 bytes, the field still holds the relay.
//
// Input: the first byte picks the shape; then each slot's text as a 16-bit
// little-endian length and that many bytes, and the message's lines (the
// rest). A server writes the client's text without line ends (it came on
// one SMTP line): a newline in slot text becomes a space. Exchange takes
// only a domain name or an address literal as the HELO: a space or a tab in
// its HELO slot becomes '-' (a CR stays: a client may send one). A newline
// in the message's lines is followed by a tab unless a space or tab follows
// it, so that they stay in the field.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../received/field.h"
#include "field_readings.h"
#include "../tests/received/relay_broken.h"

namespace {

struct shape {
  const char *text;  // {H} HELO, {I} ident, {R} reverse name, {E} {F} envelope,
                     // {L} login, {C} {S} certificate names, {X} helo=, {Y} ident=,
                     // {N} Exchange's HELO, {Q} Exim's reverse name; {D} a date
                     // with a comment, {P} one without
  const char *relay;  // null: the server wrote none
  bool authenticated;
};

constexpr const char *DATE = "Tue, 31 Dec 2026 05:00:00 +0000 (UTC)";
constexpr const char *PLAIN_DATE = "Fri, 6 Mar 2020 11:14:48 +0100";

const shape shapes[] = {
    {"Received: from {R} (HELO {H}) ({I}@192.0.2.66)\n"
     "  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n",
     "192.0.2.66", false},
    {"Received: from {R} ({I}@::ffff:192.0.2.66)\n"
     "  by mx.example.org with ESMTPS; 31 Dec 2026 05:00:00 -0000\n",
     "192.0.2.66", false},
    {"Received: from {R} (HELO {H}) ({I}@192.0.2.66)\n"
     "  by mx.example.org with ESMTPA; 31 Dec 2026 05:00:00 -0000\n",
     "192.0.2.66", true},
    {"Received: from {R} (HELO {H}) ({I}@2001:db8::25)\n"
     "  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n",
     "2001:db8::25", false},
    {"Received: from {H} (mail.example.net [192.0.2.66])\n"
     "\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234;\n\t{D}\n",
     "192.0.2.66", false},
    {"Received: from {H} (mail.example.net [192.0.2.66])\n"
     "\t(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits)\n"
     "\t key-exchange X25519 server-signature RSA-PSS (2048 bits) server-digest SHA256)\n"
     "\t(Client CN \"{C}\", Issuer \"{S}\" (not verified))\n"
     "\tby mx.example.org (Postfix) with ESMTPS id 4ABCD1234\n\tfor <{E}>; {D}\n",
     "192.0.2.66", false},
    {"Received: from {H} (mail.example.net [192.0.2.66])\n"
     "\t(using TLSv1.2 with cipher ECDHE-RSA-AES256-GCM-SHA384 (256/256 bits))\n"
     "\t(No client certificate requested)\n"
     "\tby mx.example.org (Postfix) with ESMTPS id 4ABCD1234;\n\t{D}\n",
     "192.0.2.66", false},
    {"Received: from {H} (unknown [203.0.113.5])\n\t(Authenticated sender: {L})\n"
     "\tby mail.example.org (Postfix) with ESMTPSA id 1F2D84BE6E0E\n\tfor <{E}>; {D}\n",
     "203.0.113.5", true},
    {"Received: from {H} (mail.example.net [IPv6:2001:db8::25])\n"
     "\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234\n\tfor <{E}>; {D}\n",
     "2001:db8::25", false},
    {"Received: from {H} (mail-sor-f41.google.com. [209.85.220.41])\n"
     "        by mx.google.com with SMTPS id a1sor1234567qkb.45\n        for <{E}>\n"
     "        (Google Transport Security);\n        {D}\n",
     "209.85.220.41", false},
    {"Received: from {H} ({I}@{R} [192.0.2.67] (may be forged))\n"
     "\tby mx.example.org (8.17.1.9/8.17.1.9) with ESMTP id 4VABCD123456789\n"
     "\t(version=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384 bits=256 verify=NOT)\n"
     "\tfor <{E}>; {D}\n",
     "192.0.2.67", false},
    {"Received: from {H} (mail.example.net [192.0.2.67])\n\t(authenticated bits=0)\n"
     "\tby mx.example.org (8.17.1.9/8.17.1.9) with ESMTPSA id 4VABCD123456789\n"
     "\tfor <{E}>; {D}\n",
     "192.0.2.67", true},
    {"Received: from {H} (mail.example.net [::ffff:192.0.2.66])\n"
     "  by mx.example.org with ESMTP; {D}\n  id 00000000000A1234.000000005A5B5C5D.00001234\n",
     "192.0.2.66", false},
    {"Received: from {H} (dsl.example.net [::ffff:203.0.113.8])\n"
     "  (AUTH: LOGIN {L}, TLS: TLSv1/SSLv3,256bits,AES256-SHA)\n"
     "  by mx.example.org with ESMTPSA; {D}\n  id 00000000000A1234.000000005A5B5C5D.00001234\n",
     "203.0.113.8", true},
    {"Received: from {H} (mail.example.net [192.0.2.68])\n"
     "\tby mx.example.org (OpenSMTPD) with ESMTPS id 5a6b7c8d "
     "(TLSv1.3:TLS_AES_256_GCM_SHA384:256:NO)\n\tfor <{E}>;\n\t{D}\n",
     "192.0.2.68", false},
    {"Received: from mail.example.net ([192.0.2.1]:40312 helo={X} ident={Y})\n"
     "\tby mx.example.org with esmtps  (TLS1.3) tls TLS_AES_256_GCM_SHA384\n\t(Exim 4.96)\n"
     "\t(envelope-from <{E}>)\n\tid 1tSgAB-000ABC-2x\n\tfor {F}@example.org; {D}\n",
     "192.0.2.1", false},
    {"Received: from [192.0.2.1] (port=40312 helo={X})\n"
     "\tby mx.example.org with esmtp (Exim 4.96)\n\tid 1tSgAB-000ABC-2x; {D}\n",
     "192.0.2.1", false},
    {"Received: from [2001:db8::9] (helo={X})\n\tby mx.example.org with esmtp (Exim 4.96)\n"
     "\t(envelope-from <{E}>)\n\tid 1tSgAB-000ABC-2x\n\tfor {F}@example.org; {D}\n",
     "2001:db8::9", false},
    {"Received: from [203.0.113.37] (helo={X})\n"
     "\tby smtprelay08.example.com with esmtpsa  (TLS1.2) tls "
     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n\t(Exim 4.94.2)\n\t(envelope-from <{E}>)\n"
     "\tid 1mY7WH-000350-LT\n\tfor {F}@example.com; {D}\n",
     "203.0.113.37", true},
    {"Received: from {H} (mail.example.net [192.0.2.66]) by mx.example.org (Postfix) with ESMTP "
     "id 4ABCD1234 for <{E}>; {D}\n",
     "192.0.2.66", false},
    {"Received: from {N} (192.0.2.1) by EX01.corp.example.org (10.0.0.2) with Microsoft SMTP "
     "Server (version=TLS1_2, cipher=TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384) id 15.2.1118.40; "
     "{P}\n",
     "192.0.2.1", false},
    {"Received: from {N} (192.0.2.1) by\n EX01.corp.example.org (10.0.0.2) with Microsoft SMTP "
     "Server\n (version=TLS1_2, cipher=TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256) id\n"
     " 15.1.1261.35; {P}\n",
     "192.0.2.1", false},
    {"Received: from {N}\n (2603:10a6:208:c0::12) by AM0PR01MB5678.eurprd01.prod.exchangelabs.com\n"
     " (2603:10a6:208:c0::34) with Microsoft SMTP Server (version=TLS1_2,\n"
     " cipher=TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384) id 15.20.7270.28; {P}\n",
     "2603:10a6:208:c0::12", false},
    {"Received: from {H} (mail.example.net [192.0.2.1]) by smtp.example.org (Sophos Email "
     "Appliance) with ESMTPS id 6D2628B2916_E6221E2F; Fri,\n 6 Mar 2020 10:11:46 +0000 (GMT)\n",
     "192.0.2.1", false},
    {"Received: from {H} (mail.example.net\n [192.0.2.1]) by smtp.example.org (Sophos Email "
     "Appliance) with ESMTPS id\n 6D2628B2916_E6221E2F; {D}\n",
     "192.0.2.1", false},
    {"Received: from {N} ([192.0.2.1]) by EX01.corp.example.org with Microsoft "
     "SMTPSVC(6.0.3790.4675);\n\t {P}\n",
     "192.0.2.1", false},
    {"Received: from {N} (192.0.2.1) by\n AM1PEPF000252DA.mail.protection.outlook.com "
     "(10.167.16.10) with Microsoft SMTP\n Server (version=TLS1_2, "
     "cipher=TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384) id\n 15.20.7270.12 via Frontend Transport; "
     "{P}\n",
     "192.0.2.1", false},
    {"Received: from {R} (HELO {H}) ({I}@192.0.2.66)\n"
     "  by mx.example.org with (ECDHE-RSA-AES256-GCM-SHA384 encrypted) ESMTPSA; "
     "31 Dec 2026 05:00:00 -0000\n",
     "192.0.2.66", true},
    {"Received: from {H} (mail.example.net [::ffff:192.0.2.66])\n"
     "  (TLS: TLSv1.3,256bits,TLS_AES_256_GCM_SHA384)\n"
     "  by mx.example.org with ESMTPS; {D}\n  id 00000000000A1234.000000005A5B5C5D.00001234\n",
     "192.0.2.66", false},
    {"Received: from {H} (dsl.example.net [::ffff:203.0.113.8])\n"
     "  (IDENT: {I}, AUTH: LOGIN {L}, TLS: TLSv1.3,256bits,TLS_AES_256_GCM_SHA384)\n"
     "  by mx.example.org with ESMTPSA; {D}\n  id 00000000000A1234.000000005A5B5C5D.00001234\n",
     "203.0.113.8", true},
    {"Received: from [192.0.2.1] (helo={X})\n\tby mx.example.org with esmtp (Exim 4.96)\n"
     "\t(envelope-from <{E}>)\n\tid 1xkiXW-0006qg-0C\n\tfor {F}@example.org;\n\t{P}\n",
     "192.0.2.1", false},
    {"Received: from {H} (mail.example.net [192.0.2.67])\n"
     "\tby mx.example.org (8.17.1.9/8.17.1.9) with ESMTP id 4VABCD123456789\n"
     "\tfor <{E}>; Tue Dec 31 05:00:00 2026\n",
     "192.0.2.67", false},
    {"Received: from {H} (mail.example.net [192.0.2.66])\n"
     "\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234\n"
     "\tfor <{E}>; Tue, 31 Dec 2026 06:00:00.123456 +0100 (W. Europe Standard Time)\n",
     "192.0.2.66", false},
    // qmail without an ident, with and without the HELO group.
    {"Received: from {R} (192.0.2.66)\n  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n",
     "192.0.2.66", false},
    {"Received: from {R} (HELO {H}) (192.0.2.66)\n"
     "  by mx.example.org with ESMTPA; 31 Dec 2026 05:00:00 -0000\n",
     "192.0.2.66", true},
    {"Received: from {R} (2001:db8::25)\n  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n",
     "2001:db8::25", false},
    // Courier's IDENT and AUTH alone, Postfix's login without a recipient.
    {"Received: from {H} (mail.example.net [::ffff:192.0.2.66])\n  (IDENT: {I})\n"
     "  by mx.example.org with ESMTP; {D}\n  id 00000000000A1234.000000005A5B5C5D.00001234\n",
     "192.0.2.66", false},
    {"Received: from {H} (dsl.example.net [::ffff:203.0.113.8])\n  (AUTH: LOGIN {L})\n"
     "  by mx.example.org with ESMTPA; {D}\n  id 00000000000A1234.000000005A5B5C5D.00001234\n",
     "203.0.113.8", true},
    {"Received: from {H} (unknown [203.0.113.5])\n\t(Authenticated sender: {L})\n"
     "\tby mail.example.org (Postfix) with ESMTPSA id 1F2D84BE6E0E;\n\t{D}\n",
     "203.0.113.5", true},
    {"Received: from {H} (mail.example.net [192.0.2.66])\n"
     "\t(Client CN \"{C}\", Issuer \"{S}\" (verified OK))\n"
     "\tby mx.example.org (Postfix) with ESMTPS id 4ABCD1234;\n\t{D}\n",
     "192.0.2.66", false},
    // OpenSMTPD's login after its "by", to its line's end.
    {"Received: from {H} (dsl.example.net [203.0.113.9])\n"
     "\tby mx.example.org (OpenSMTPD) with ESMTPSA id ca28ec68 "
     "(TLSv1.3:TLS_AES_256_GCM_SHA384:256:NO) auth=yes user={L};\n\t{D}\n",
     "203.0.113.9", true},
    {"Received: from {H} (dsl.example.net [203.0.113.9])\n"
     "\tby mx.example.org (OpenSMTPD) with ESMTPSA id ca28ec68\n"
     "\tTLS version=TLSv1/SSLv3 cipher=ECDHE-RSA-CHACHA20-POLY1305 bits=256 verify=NO auth=yes "
     "user={L}\n\tfor <{E}>;\n\t{D}\n",
     "203.0.113.9", true},
    // A one-line appliance's login and recipient; the mapi hop; Gmail's
    // submission; an appliance's ISO 8601 date; Sendmail's submission
    // with an ident and an asctime date; qmail's TLS patch unauthenticated.
    {"Received: from {H} (mail.example.net [192.0.2.1]) (Authenticated sender: {L}) by "
     "smtp.example.org (Sophos Email Appliance) with ESMTPSA id 6D26 for <{E}>; {D}\n",
     "192.0.2.1", true},
    {"Received: from {N} ([fe80::35ae:29fb:e9e5:a6f]) by EX01.corp.example.org "
     "([fe80::35ae:29fb:e9e5:a6f%4]) with mapi id 15.01.1261.035; {P}\n",
     "fe80::35ae:29fb:e9e5:a6f", false},
    {"Received: from {H} ([203.0.113.7])\n        by smtp.gmail.com with ESMTPSA id x1sm2345678wrs.12\n"
     "        for <{E}>\n        (version=TLS1_3 cipher=TLS_AES_256_GCM_SHA384 bits=256/256);\n"
     "        {D}\n",
     "203.0.113.7", true},
    {"Received: from {H} (mail.example.net [192.0.2.1]) by smtp.example.org (Sophos Email "
     "Appliance) with ESMTPS id 6D26 for <{E}>; 2026-12-31 05:00:00 +0000\n",
     "192.0.2.1", false},
    {"Received: from {H} ({I}@{R} [203.0.113.7] (may be forged))\n\t(authenticated bits=0)\n"
     "\tby mx.example.org (8.17.1.9/8.17.1.9) with ESMTPSA id 4VABCD123456789\n"
     "\tfor <{E}>; Tue Dec 31 05:00:00 2026\n",
     "203.0.113.7", true},
    {"Received: from {R} (HELO {H}) ({I}@192.0.2.66)\n"
     "  by mx.example.org with (ECDHE-RSA-AES256-GCM-SHA384 encrypted) SMTP; "
     "31 Dec 2026 05:00:00 -0000\n",
     "192.0.2.66", false},    // Exim with the client's reverse name, its ident alone too.
    {"Received: from {Q} ([192.0.2.1]:40312 helo={X} ident={Y})\n"
     "\tby mx.example.org with esmtp (Exim 4.96)\n\t(envelope-from <{E}>)\n"
     "\tid 1tSgAB-000ABC-2x\n\tfor {F}@example.org; {D}\n",
     "192.0.2.1", false},
    {"Received: from {Q} ([192.0.2.1] ident={Y})\n\tby mx.example.org with esmtp (Exim 4.96)\n"
     "\tid 1tSgAB-000ABC-2x; {D}\n",
     "192.0.2.1", false},
    // Reinjections of the site's own, without a relay, with the client's envelope.
    {"Received: from Debian-exim by mx.example.org with local-bsmtp (Exim 4.96)\n"
     "\t(envelope-from <{E}>)\n\tid 1tSgAB-000ABC-2x\n\tfor {F}@example.org; {D}\n",
     nullptr, false},
    {"Received: from localhost by mx.example.org with LMTP id X for <{E}>; {P}\n", nullptr, false},
};
constexpr size_t SHAPES = sizeof shapes / sizeof shapes[0];

// Slot text as a server writes it: on one line; for Exchange's HELO
// without blanks; for Exim's reverse name a host name of 1 to 253 bytes.
std::string slot_text(const uint8_t *data, size_t n, char slot) {
  std::string t(reinterpret_cast<const char *>(data), n);
  if (slot == 'Q') {
    static constexpr char name[] = "abcdefghijklmnopqrstuvwxyz0123456789.-_/";
    if (t.size() > 253) t.resize(253);
    for (char &c : t) c = name[static_cast<unsigned char>(c) % (sizeof name - 1)];
    return t.empty() ? "x" : t;
  }
  for (char &c : t) {
    if (c == '\n') c = slot == 'N' ? '-' : ' ';
    if (slot == 'N' && (c == ' ' || c == '\t')) c = '-';
  }
  return t;
}

// The message's first lines, each continuing the field.
std::string folded_lines(const uint8_t *data, size_t n) {
  std::string t = n > 0 && (data[0] == ' ' || data[0] == '\t') ? "" : " ";
  for (size_t i = 0; i < n; ++i) {
    t += static_cast<char>(data[i]);
    if (data[i] == '\n' && (i + 1 == n || (data[i + 1] != ' ' && data[i + 1] != '\t'))) t += '\t';
  }
  return t;
}

// The relay is among the readings, and the field is authenticated only
// where its server wrote so.
void hop_check(const received_hop &hop, const ip_address *relay, bool authenticated) {
  if (hop.finding == hop_finding::out_of_memory || hop.finding == hop_finding::overfull) return;
  if (!relay) {
    if (hop.finding == hop_finding::relay) abort();
    if (hop.finding == hop_finding::readings && !hop.maybe_none) abort();
    return;
  }
  if (!hop_holds(hop, *relay)) abort();
  if (hop.auth_protocol && !authenticated) abort();
}

ip_address parsed(const char *text) {
  ipv4_addr v4;
  ipv6_addr v6;
  uint32_t n = static_cast<uint32_t>(strlen(text));
  if (ipv4_scan_bytes(text, n, &v4) == n) return ip_address_from_v4(v4);
  if (ipv6_scan_bytes(text, n, &v6) != n) abort();
  return ip_address_from_v6(v6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const shape &s = shapes[data[0] % SHAPES];
  size_t at = 1;
  std::string field;
  for (const char *p = s.text; *p; ++p) {
    if (*p == '{' && p[1] && p[2] == '}') {
      if (p[1] == 'D') {
        field += DATE;
      } else if (p[1] == 'P') {
        field += PLAIN_DATE;
      } else {
        size_t n = 0;
        if (size - at >= 2) {
          n = data[at] | static_cast<size_t>(data[at + 1]) << 8;
          at += 2;
        }
        if (n > size - at) n = size - at;
        field += slot_text(data + at, n, p[1]);
        at += n;
      }
      p += 2;
    } else {
      field += *p;
    }
  }
  ip_address written;
  const ip_address *relay = nullptr;
  if (s.relay) {
    written = parsed(s.relay);
    relay = &written;
  }
  hop_check(field_readings(field), relay, s.authenticated);
  hop_check(field_readings(relay_broken(field)), relay, s.authenticated);
  std::string joined = field + folded_lines(data + at, size - at);
  hop_check(field_readings(joined), relay, s.authenticated);
  hop_check(field_readings(relay_broken(joined)), relay, s.authenticated);
  return 0;
}
