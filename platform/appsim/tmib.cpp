#include "tmib.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "appsim_limits.h"
#include "atmi.h"
#include "fml32_codec.h"
#include "logging.h"
#include "tpadm.h"
#include "typed_buffer.h"
#include "wire.h"

namespace appsim {
namespace {

// Reads string field id, occurrence 0.  Returns false when absent or not
// of a length that any value we accept could have.
enum class Get { ok, missing, too_long };
Get get_string(FBFR32 *buf, FLDID32 id, std::string &out) {
  constexpr int kMaxValue = limits::kMaxRequestValue;
  int len = Flen32(buf, id, 0);
  if (len < 0) return Get::missing;
  if (len > kMaxValue) return Get::too_long;
  char value[kMaxValue + 1] = {};
  FLDLEN32 room = sizeof value;
  if (Fget32(buf, id, 0, value, &room) < 0) return Get::missing;
  out.assign(value, strnlen(value, room));
  return Get::ok;
}

// Builds a fielded buffer with fill(), sizing it from an estimate and
// growing it when that was short.  Returns an empty pointer if it cannot.
template <class Fill> TypedBuffer build(long estimate, Fill fill) {
  long size = estimate;
  for (int attempt = 0; attempt < limits::kMaxBufferGrowths; ++attempt, size *= 2) {
    TypedBuffer b = alloc_fml(size);
    if (!b) return {};
    if (fill(fml(b))) return b;
    if (Ferror32 != FNOSPACE) return {};
  }
  return {};
}

// A reply before it is encoded, and the log line of its call.
struct Answer {
  wire::Reply reply;
  std::string log;
};

bool encode_into(const TypedBuffer &b, wire::Reply &r, std::size_t max_buffer) {
  r.buffer.clear();
  if (!b || !fml32::encode(fml(b), r.buffer) || r.buffer.size() > max_buffer) {
    r.buffer.clear();
    return false;
  }
  r.buftype = "FML32";
  return true;
}

Answer failure(const std::string &why, const std::string &what, std::size_t max_buffer) {
  Answer a;
  wire::Reply &r = a.reply;
  r.status = TPESVCFAIL;
  // A REPLY's text has room for wire::kMaxText bytes; why may quote a
  // request's value, escaped, at four bytes a byte.
  r.text = cut_printable(why, wire::kMaxText);
  TypedBuffer b = build(Fneeded32(1, static_cast<FLDLEN32>(why.size() + 1)),
                        [&](FBFR32 *f) { return Fadd32(f, TA_STATUS, why.c_str(), 0) == 0; });
  encode_into(b, r, max_buffer);
  a.log = "call .TMIB " + what + " -> failed: " + why;
  return a;
}

// Adds the rows column by column, in field-id order: a fielded buffer keeps
// its fields sorted by id, so this only ever appends, where row by row
// would insert into the middle of the buffer for every field.
bool add_rows(FBFR32 *f, const std::vector<Server> &servers) {
  struct Column {
    FLDID32 id;
    const std::string Server::*text;  // null for TA_SRVID
  };
  Column cols[] = {{TA_SRVID, nullptr},
                   {TA_SERVERNAME, &Server::name},
                   {TA_SRVGRP, &Server::group},
                   {TA_STATE, &Server::state},
                   {TA_LMID, &Server::lmid}};
  std::sort(std::begin(cols), std::end(cols), [](const Column &a, const Column &b) { return a.id < b.id; });
  for (const auto &col : cols)
    for (const auto &s : servers) {
      long id = s.srvid;
      const char *value = col.text ? (s.*col.text).c_str() : reinterpret_cast<const char *>(&id);
      if (Fadd32(f, col.id, value, 0) < 0) return false;
    }
  return true;
}

Answer server_table(const std::vector<Server> &all, Fault fault, const std::string &what, std::size_t max_buffer) {
  // An incomplete reply, as a service that answers in parts sends it:
  // the last server left out, and TA_MORE saying one more matches.
  const bool incomplete = fault == Fault::more;
  const long more = 1;
  const std::vector<Server> servers(all.begin(), incomplete && !all.empty() ? all.end() - 1 : all.end());
  const bool rows = fault != Fault::negative_occurs;
  long occurs = static_cast<long>(servers.size());
  if (fault == Fault::negative_occurs) occurs = -1;
  if (fault == Fault::extra_occurs) occurs += 1;
  const bool send_occurs = fault != Fault::no_occurs;
  // A second count that disagrees with the first, three servers more.
  const bool second_occurs = fault == Fault::two_occurs;
  const long occurs2 = occurs + 3;

  std::size_t value_bytes = sizeof(long) * 3;
  std::size_t fields = 3;
  if (rows)
    for (const auto &s : servers) {
      value_bytes += sizeof(long) + s.name.size() + s.group.size() + s.state.size() + s.lmid.size() + 4;
      fields += 5;
    }
  if (value_bytes > max_buffer) return failure("reply too large for one frame", what, max_buffer);
  TypedBuffer b = build(Fneeded32(static_cast<FLDOCC32>(fields), static_cast<FLDLEN32>(value_bytes)), [&](FBFR32 *f) {
    if (send_occurs && Fadd32(f, TA_OCCURS, reinterpret_cast<const char *>(&occurs), 0) < 0) return false;
    if (second_occurs && Fadd32(f, TA_OCCURS, reinterpret_cast<const char *>(&occurs2), 0) < 0) return false;
    if (incomplete && Fadd32(f, TA_MORE, reinterpret_cast<const char *>(&more), 0) < 0) return false;
    return !rows || add_rows(f, servers);
  });
  Answer a;
  if (!encode_into(b, a.reply, max_buffer)) return failure("reply too large for one frame", what, max_buffer);
  a.log = "call .TMIB " + what + " -> " + std::to_string(rows ? servers.size() : 0) + " servers";
  if (incomplete) a.log += ", TA_MORE 1 (fault)";
  if (second_occurs) a.log += ", a second TA_OCCURS " + std::to_string(occurs2) + " (fault)";
  return a;
}

// The answer as the frame that carries it; what the frame check refuses
// closes the connection instead, since a client would refuse it.
CallResult encoded(Answer a) {
  CallResult r;
  r.log = std::move(a.log);
  std::string why;
  if (wire::check(a.reply, why))
    r.own = wire::encode(a.reply);
  else
    r.close = "cannot send reply: " + why;
  return r;
}

}  // namespace

CallResult Services::call(const std::string &service, const std::string &buftype,
                          const std::vector<unsigned char> &request) {
  const Fault fault = fault_;
  const std::size_t max_buffer = max_buffer_;
  if (fault == Fault::hangup) {
    CallResult r;
    r.close = "hanging up instead of replying";
    r.log = "call " + printable(service) + " -> hanging up (fault)";
    return r;
  }
  if (service != ".TMIB")
    return encoded({{TPENOENT, "no such service", "", {}}, "call " + printable(service) + " -> no such service"});
  if (buftype != "FML32") return encoded(failure("request is not an FML32 buffer", "(no FML32)", max_buffer));
  // Checked once, then placed in a buffer of the size the check gave.
  fml32::Checked enc;
  if (!fml32::check(request.data(), request.size(), enc))
    return encoded(failure("malformed FML32 request", "(malformed)", max_buffer));
  TypedBuffer req = alloc_fml(enc.size());
  if (!req || !fml32::decode(enc, fml(req)))
    return encoded(failure("malformed FML32 request", "(malformed)", max_buffer));

  std::string op, cls;
  Get gop = get_string(fml(req), TA_OPERATION, op);
  Get gcls = get_string(fml(req), TA_CLASS, cls);
  std::string what =
      (gop == Get::ok ? printable(op) : std::string("-")) + " " + (gcls == Get::ok ? printable(cls) : std::string("-"));
  if (gop == Get::missing) return encoded(failure("request has no TA_OPERATION", what, max_buffer));
  if (gcls == Get::missing) return encoded(failure("request has no TA_CLASS", what, max_buffer));
  if (gop != Get::ok || op != "GET")
    return encoded(
        failure("unsupported TA_OPERATION \"" + (gop == Get::ok ? printable(op) : "...") + "\"", what, max_buffer));
  if (gcls != Get::ok || cls != "T_SERVER")
    return encoded(
        failure("unsupported TA_CLASS \"" + (gcls == Get::ok ? printable(cls) : "...") + "\"", what, max_buffer));
  if (fault == Fault::svcfail) return encoded(failure("simulated service failure", what, max_buffer));
  // what is "GET T_SERVER" here, so the cached log line stays true.
  if (table_frame_.empty()) {
    CallResult r = encoded(server_table(servers_, fault, what, max_buffer));
    if (!r.close.empty()) return r;
    table_log_ = std::move(r.log);
    table_frame_ = std::move(r.own);
  }
  CallResult shared;
  shared.log = table_log_;
  shared.shared = &table_frame_;
  return shared;
}

}  // namespace appsim
