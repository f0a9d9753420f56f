#include "operations/client_manager.h"

#include "models/media_database.h"

namespace strandway {

Status ClientManager::Serve() {
  GetMediaDatabase().RegistObserver(this);
  return Status();
}

void ClientManager::Stop() { GetMediaDatabase().UnregistObserver(this); }

void ClientManager::Notify(const Event&) {}

ClientManager& GetClientManager() {
  static auto* manager = new ClientManager();
  return *manager;
}

}  // namespace strandway
