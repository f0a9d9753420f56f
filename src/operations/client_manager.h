#pragma once

#include "base/observer.h"
#include "base/servable.h"

namespace strandway {

// The registry of front ends; pushes records, configuration and download
// progress to every registered front end. While it serves, it observes the
// media library.
class ClientManager : public Servable, public Observer {
 public:
  ClientManager() = default;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Joins the media library's observers and returns.
  Status Serve() override;
  // Leaves the media library's observers.
  void Stop() override;
  std::string Name() const override { return "ClientManager"; }

  void Notify(const Event& event) override;
};

ClientManager& GetClientManager();

}  // namespace strandway
