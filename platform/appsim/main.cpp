// appsim: a simulated application for srvlist to talk to.
#include <cstdio>
#include <string>

#include "description.h"
#include "logging.h"
#include "options.h"
#include "password.h"
#include "server.h"

int main(int argc, char **argv) {
    using namespace appsim;
    Options opts;
    std::string err;
    bool usage = false;
    if (!parse_options(argc, argv, opts, err, usage)) {
        log_line(err);
        if (usage) std::fprintf(stderr, "%s\n", kUsage);
        return 2;
    }
    ServerConfig config;
    if (!load_password(opts.password_file, config.password, err)) {
        log_line(err);
        return 2;
    }
    if (!load_description(opts.description, config.servers, err)) {
        // FILE:LINE: ... stands alone so editors can jump to it.
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    config.host = opts.listen_host;
    config.port = opts.listen_port;
    config.fault = opts.fault;
    config.idle_seconds = opts.idle_seconds;
    return serve(config);
}
