#include "options.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "appsim_limits.h"
#include "logging.h"

namespace appsim {
namespace {

struct FaultName {
    const char *name;
    Fault fault;
};
constexpr FaultName kFaults[] = {
    {"svcfail", Fault::svcfail},
    {"no-occurs", Fault::no_occurs},
    {"negative-occurs", Fault::negative_occurs},
    {"extra-occurs", Fault::extra_occurs},
    {"hangup", Fault::hangup},
    {"more", Fault::more},
    {"two-occurs", Fault::two_occurs},
};

bool parse_fault(std::string_view text, Fault &out, std::string &err) {
    for (const auto &f : kFaults)
        if (text == f.name) {
            out = f.fault;
            return true;
        }
    err = "unknown fault \"" + printable(text) + "\"; known kinds:";
    for (const auto &f : kFaults) err += std::string(" ") + f.name;
    return false;
}

bool parse_decimal(std::string_view text, long lo, long hi, long &out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= lo && out <= hi;
}

}  // namespace

std::string help_text() {
    std::string kinds;
    for (const auto &f : kFaults) kinds += std::string(" ") + f.name;
    return std::string(kUsage) +
           "\n"
           "\n"
           "Plays a transaction-processing application for workstation clients: it\n"
           "takes their joins and answers \".TMIB\" GET T_SERVER with the servers of\n"
           "DESCRIPTION.  Once ready it prints its address, //HOST:PORT (the value\n"
           "for WSNADDR), on stdout; it logs on stderr and stops on SIGINT or SIGTERM.\n"
           "\n"
           "  --listen HOST:PORT     where to listen (default 127.0.0.1:0, a free port);\n"
           "                         also //HOST:PORT, and [IPV6]:PORT for IPv6\n"
           "  --password-file FILE   the password a join must give is FILE's first line\n"
           "                         (default: $APPSIM_PASSWORD); at most " +
           std::to_string(limits::kMaxPasswordBytes) +
           " bytes\n"
           "  --fault KIND           break the .TMIB reply on purpose, KIND one of:\n"
           "                        " +
           kinds +
           "\n"
           "  --idle-timeout SECONDS close a connection silent this long (1.." +
           std::to_string(limits::kMaxIdleSeconds) + ", default " +
           std::to_string(limits::kDefaultIdleSeconds) +
           ")\n"
           "  -h, --help             show this help\n"
           "\n"
           "DESCRIPTION has one server a line, \"SRVID SERVERNAME SRVGRP STATE LMID\",\n"
           "separated by blanks; '#' starts a comment.  See appsim(1).\n";
}

bool split_host_port(const std::string &text, std::string &host, std::string &port,
                     std::string &err) {
    std::string_view t = text;
    // The form appsim prints, so that its own output can be handed back.
    if (t.rfind("//", 0) == 0) t.remove_prefix(2);
    std::string_view h, p;
    if (!t.empty() && t[0] == '[') {
        auto close = t.find(']');
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            err = "--listen \"" + printable(text) + "\": expected [IPV6]:PORT";
            return false;
        }
        h = t.substr(1, close - 1);
        p = t.substr(close + 2);
    } else {
        auto colon = t.rfind(':');
        if (colon == std::string_view::npos) {
            err = "--listen \"" + printable(text) + "\": expected HOST:PORT";
            return false;
        }
        h = t.substr(0, colon);
        p = t.substr(colon + 1);
        if (h.find(':') != std::string_view::npos) {
            err = "--listen \"" + printable(text) + "\": put an IPv6 address in brackets";
            return false;
        }
    }
    long port_number = 0;
    if (h.empty() || h.find('/') != std::string_view::npos || !parse_decimal(p, 0, 65535, port_number)) {
        err = "--listen \"" + printable(text) + "\": expected HOST:PORT with PORT 0..65535";
        return false;
    }
    host = h;
    port = p;
    return true;
}

bool parse_options(int argc, char **argv, Options &out, std::string &err, bool &usage_error) {
    Options o;
    o.idle_seconds = limits::kDefaultIdleSeconds;
    usage_error = false;
    bool have_description = false;
    auto usage = [&](const std::string &why) {
        err = why;
        usage_error = true;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](std::string &v) {
            if (i + 1 >= argc) return false;
            v = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            Options h;
            h.help = true;
            out = std::move(h);
            return true;
        } else if (a == "--listen") {
            if (!value(v)) return usage("--listen needs HOST:PORT");
            if (!split_host_port(v, o.listen_host, o.listen_port, err)) return false;
        } else if (a == "--password-file") {
            if (!value(v) || v.empty()) return usage("--password-file needs FILE");
            o.password_file = v;
        } else if (a == "--fault") {
            if (!value(v)) return usage("--fault needs KIND");
            if (!parse_fault(v, o.fault, err)) return false;
        } else if (a == "--idle-timeout") {
            if (!value(v)) return usage("--idle-timeout needs SECONDS");
            long secs = 0;
            if (!parse_decimal(v, 1, limits::kMaxIdleSeconds, secs)) {
                err = "--idle-timeout \"" + printable(v) + "\": expected 1.." +
                      std::to_string(limits::kMaxIdleSeconds) + " seconds";
                return false;
            }
            o.idle_seconds = static_cast<int>(secs);
        } else if (a == "--") {
            for (++i; i < argc; ++i) {
                if (have_description) return usage("unexpected argument \"" + printable(argv[i]) + "\"");
                o.description = argv[i];
                have_description = true;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option \"" + printable(a) + "\"");
        } else {
            if (have_description) return usage("unexpected argument \"" + printable(a) + "\"");
            o.description = argv[i];
            have_description = true;
        }
    }
    if (!have_description) return usage("missing DESCRIPTION");
    out = std::move(o);
    return true;
}

}  // namespace appsim
