// The HTTP server of `deformhost view`: its own page on 127.0.0.1 only, and the routes of
// one mesh behind a random token. It knows nothing of meshes; the command gives it the
// routes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace deformhost {

// What a route answers: the status, the body and its type.
struct ViewReply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
};

// A route gets the request's body (empty for GET).
using ViewRoute = std::function<ViewReply(const std::string& body)>;

// The largest request body a route accepts; larger ones get 413 before any route runs.
inline constexpr std::size_t kViewBodyLimit = std::size_t{1} << 20;

class ViewServer {
  public:
    ViewServer();
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // GET routes read, POST routes change; both under /api/NAME, and both only with the
    // token in the X-Token header. Add them before Bind.
    void Get(const std::string& name, ViewRoute route);
    void Post(const std::string& name, ViewRoute route);

    // Makes the token and binds 127.0.0.1:port (0: a free port); false with *error.
    bool Bind(int port, std::string* error);
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    // "http://127.0.0.1:PORT/#token=TOKEN".
    std::string Url() const;

    // Serves until Stop (from any thread, a route's included); the requests under way
    // are answered first.
    void Serve();
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::map<std::string, ViewRoute> gets_, posts_;
    int port_ = 0;
    std::string token_;
};

}  // namespace deformhost
