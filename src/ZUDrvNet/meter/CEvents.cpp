/*
 * Keeps two subscriber lists under m_lists and calls the handlers with that mutex released, so a
 * handler may itself add or remove subscribers; such a change counts from the next raise.
 */
#include "ZUDrvNet/meter/CEvents.h"

#include <algorithm>

namespace tavo {
namespace {
void removeLast(std::vector<EventHandler>& list, const EventHandler& eh) {
  const auto it = std::find(list.rbegin(), list.rend(), eh);
  // base() points one past the reverse iterator's element, hence the next: in A, B, A the A at
  // index 2 goes.
  if (it != list.rend()) list.erase(std::next(it).base());
}
}  // namespace

void CEvents::add_DataReadyEvent(EventHandler eh) {
  std::lock_guard lock(m_lists);
  DataReadyEvent.push_back(std::move(eh));
}

void CEvents::remove_DataReadyEvent(const EventHandler& eh) {
  std::lock_guard lock(m_lists);
  removeLast(DataReadyEvent, eh);
}

void CEvents::add_DisconnectEvent(EventHandler eh) {
  std::lock_guard lock(m_lists);
  DisconnectEvent.push_back(std::move(eh));
}

void CEvents::remove_DisconnectEvent(const EventHandler& eh) {
  std::lock_guard lock(m_lists);
  removeLast(DisconnectEvent, eh);
}

void CEvents::raise(const std::vector<EventHandler>& list, Snapshot& last, double value) {
  Snapshot snapshot;
  {
    std::lock_guard lock(m_lists);
    if (!std::equal(list.begin(), list.end(), last->begin(), last->end()))
      last = std::make_shared<const std::vector<EventHandler>>(list);
    // This copy keeps the vector alive if a nested raise replaces last.
    snapshot = last;
  }
  for (const auto& eh : *snapshot) eh(value);
}

}  // namespace tavo
