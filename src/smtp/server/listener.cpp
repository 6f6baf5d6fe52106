#include "smtp/server/listener.hpp"

namespace brimlet::smtp::server {

struct Server::Impl {
  Backend& backend;
  Options options;
};

Server::Server(Backend& backend, Options options) : impl_(std::make_unique<Impl>(Impl{backend, std::move(options)})) {}
Server::~Server() = default;

Error Server::ListenAndServe() { return Error::New("listener not built yet"); }

}  // namespace brimlet::smtp::server
