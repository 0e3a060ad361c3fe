/*
 * Serves a fixed page and its scripts on the loopback address, and the registered routes only to
 * callers that send a random token. Get and Post fill two maps; Bind then draws the token,
 * installs a handler for each asset and route and takes the port; Serve answers requests until
 * Stop. Every request first meets the pre-routing handler, which checks the Host header and then,
 * for paths under /api/, the token, the method and the route. Handlers are installed once, in
 * Bind, so routes come before it and Serve after it.
 */
#include "view/view_server.h"

#include <httplib.h>

#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

namespace deformhost {

extern const unsigned char kViewPage[], kViewScript[], kViewThree[], kViewOrbit[];
extern const std::size_t kViewPageSize, kViewScriptSize, kViewThreeSize, kViewOrbitSize;

namespace {

struct Asset {
    const char* path;
    const unsigned char* bytes;
    // A pointer because the sizes are only declared here: their addresses can fill the table
    // before any code runs, and the value is read when a request is answered.
    const std::size_t* size;
    const char* type;
};

const Asset kAssets[] = {
    {"/", kViewPage, &kViewPageSize, "text/html; charset=utf-8"},
    {"/view.js", kViewScript, &kViewScriptSize, "text/javascript; charset=utf-8"},
    {"/three.min.js", kViewThree, &kViewThreeSize, "text/javascript; charset=utf-8"},
    {"/OrbitControls.js", kViewOrbit, &kViewOrbitSize, "text/javascript; charset=utf-8"},
};

// Compares every byte, so the time taken does not tell how much of a guess was right
// (the token's length is no secret).
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Pastes why into the JSON unescaped, so it must hold no quote or backslash.
void Refuse(httplib::Response& res, int status, const char* why) {
    res.status = status;
    res.set_content(std::string("{\"error\":\"") + why + "\"}", "application/json");
}

}  // namespace

struct ViewServer::Impl {
    httplib::Server server;
};

ViewServer::ViewServer() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete; in the header unique_ptr could not delete it.
ViewServer::~ViewServer() = default;

void ViewServer::Get(const std::string& name, ViewRoute route) { gets_["/api/" + name] = std::move(route); }
void ViewServer::Post(const std::string& name, ViewRoute route) { posts_["/api/" + name] = std::move(route); }

std::string ViewServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

bool ViewServer::Bind(int port, std::string* error) {
    unsigned char random[16];
    if (!RandomBytes(random, sizeof random, error)) return false;
    static const char kHex[] = "0123456789abcdef";
    token_.clear();
    // High half first: byte 0x3f adds "3f", so the 16 bytes make 32 digits.
    for (unsigned char b : random) token_ += kHex[b >> 4], token_ += kHex[b & 15];

    httplib::Server& s = impl_->server;
    s.set_payload_max_length(kViewBodyLimit);
    // A page busy drawing a big mesh reads its positions late; they must not be cut short.
    s.set_write_timeout(120, 0);
    // Every request first: a Host other than this server's own (a page of another site
    // that renamed itself to 127.0.0.1) is refused, and so is an API call without the token
    // or with a method its route does not take.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // port_ is read at each request, not captured, because with port 0 it is known only after
        // binding.
        const std::string host = req.get_header_value("Host"), port = ":" + std::to_string(port_);
        if (host != "127.0.0.1" + port && host != "localhost" + port) {
            Refuse(res, 403, "foreign Host header");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The page and its scripts pass without a token, since a browser loading them sends no
        // X-Token header.
        if (req.path.compare(0, 5, "/api/") != 0) return httplib::Server::HandlerResponse::Unhandled;
        if (!SameSecret(req.get_header_value("X-Token"), token_)) {
            Refuse(res, 403, "missing or wrong token");
            return httplib::Server::HandlerResponse::Handled;
        }
        const auto& routes = req.method == "POST" ? posts_ : gets_;
        if ((req.method != "POST" && req.method != "GET") || routes.find(req.path) == routes.end()) {
            Refuse(res, routes.empty() ? 405 : 404, "no such route for this method");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (const Asset& a : kAssets)
        s.Get(a.path, [a](const httplib::Request&, httplib::Response& res) {
            res.set_content(reinterpret_cast<const char*>(a.bytes), *a.size, a.type);
            res.set_header("Cache-Control", "no-store");
        });
    // Each handler keeps its own copy of the route; one added after Bind would pass the checks
    // above but have no handler.
    for (const auto& [path, route] : gets_)
        s.Get(path, [route = route](const httplib::Request&, httplib::Response& res) {
            ViewReply r = route(std::string());
            res.status = r.status;
            res.body = std::move(r.body);  // not copied: a big mesh's reply is tens of megabytes
            res.set_header("Content-Type", r.type);
        });
    for (const auto& [path, route] : posts_)
        s.Post(path, [route = route](const httplib::Request& req, httplib::Response& res) {
            ViewReply r = route(req.body);
            res.status = r.status;
            res.body = std::move(r.body);
            res.set_header("Content-Type", r.type);
        });
    // A route that throws is answered with a fixed JSON body, without the exception's text.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Refuse(res, 500, "the request failed");
    });
    // Both ways of binding are brought to one result: the port, or a negative number on failure.
    const int bound =
        port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (in use, or not allowed)";
        return false;
    }
    port_ = bound;
    return true;
}

void ViewServer::Serve() { impl_->server.listen_after_bind(); }

void ViewServer::Stop() { impl_->server.stop(); }

}  // namespace deformhost
