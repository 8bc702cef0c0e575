#include "ZUDrvNet/meter/CEvents.h"

#include <algorithm>

namespace tavo {
namespace {
void removeLast(std::vector<EventHandler>& list, const EventHandler& eh) {
  const auto it = std::find(list.rbegin(), list.rend(), eh);
  if (it != list.rend()) list.erase(std::next(it).base());
}
}  // namespace

void CEvents::add_DataReadyEvent(EventHandler eh) {
  std::lock_guard lock(m_lists);
  DataReadyEvent.push_back(std::move(eh));
  m_dataReadySnapshot = std::make_shared<const std::vector<EventHandler>>(DataReadyEvent);
}

void CEvents::remove_DataReadyEvent(const EventHandler& eh) {
  std::lock_guard lock(m_lists);
  removeLast(DataReadyEvent, eh);
  m_dataReadySnapshot = std::make_shared<const std::vector<EventHandler>>(DataReadyEvent);
}

void CEvents::add_DisconnectEvent(EventHandler eh) {
  std::lock_guard lock(m_lists);
  DisconnectEvent.push_back(std::move(eh));
  m_disconnectSnapshot = std::make_shared<const std::vector<EventHandler>>(DisconnectEvent);
}

void CEvents::remove_DisconnectEvent(const EventHandler& eh) {
  std::lock_guard lock(m_lists);
  removeLast(DisconnectEvent, eh);
  m_disconnectSnapshot = std::make_shared<const std::vector<EventHandler>>(DisconnectEvent);
}

void CEvents::raise(const Snapshot& list, double value) {
  Snapshot snapshot;
  {
    std::lock_guard lock(m_lists);
    snapshot = list;
  }
  for (const auto& eh : *snapshot) eh(value);
}

}  // namespace tavo
