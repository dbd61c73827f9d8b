#include "backend/models/server.h"

namespace zelvo {

Platforms Platforms::fromJson(const OrderedJson&) { return {}; }
OrderedJson Platforms::toJson() const { return OrderedJson::object(); }
VpsServer VpsServer::fromJson(const OrderedJson&) { return {}; }
OrderedJson VpsServer::toJson() const { return OrderedJson::object(); }
VpsGroup VpsGroup::fromJson(const OrderedJson&) { return {}; }
OrderedJson VpsGroup::toJson() const { return OrderedJson::object(); }
SubServer SubServer::fromJson(const OrderedJson&) { return {}; }
OrderedJson SubServer::toJson() const { return OrderedJson::object(); }
Server Server::fromJson(const OrderedJson&) { return {}; }
OrderedJson Server::toJson() const { return OrderedJson::object(); }
ServersResponse ServersResponse::fromJson(const OrderedJson&) { return {}; }
OrderedJson ServersResponse::toJson() const { return OrderedJson::object(); }

} // namespace zelvo
