#pragma once
// The two notifications a host receives: the polling tick and the loss of the link.

#include <memory>
#include <mutex>
#include <vector>

#include "ZUDrvNet/meter/EventHandler.h"

namespace tavo {

class CEvents {
 public:
  CEvents() = default;

  void add_DataReadyEvent(EventHandler eh);
  void remove_DataReadyEvent(const EventHandler& eh);
  void add_DisconnectEvent(EventHandler eh);
  void remove_DisconnectEvent(const EventHandler& eh);

  void Fire_DataReadyEvent(double nValue) { raise_DataReadyEvent(nValue); }
  void Fire_DisconnectEvent(double nValue) { raise_DisconnectEvent(nValue); }

  // Subscriber lists, in order of registration; a host may also change them directly.
  std::vector<EventHandler> DataReadyEvent;
  std::vector<EventHandler> DisconnectEvent;

 protected:
  void raise_DataReadyEvent(double i1) { raise(DataReadyEvent, m_dataReadySnapshot, i1); }
  void raise_DisconnectEvent(double i1) { raise(DisconnectEvent, m_disconnectSnapshot, i1); }

 private:
  using Snapshot = std::shared_ptr<const std::vector<EventHandler>>;
  // Raises on a snapshot of `list` as it is now. The snapshot of the last raise is kept and used
  // again while the list holds the same subscribers, so that a tick allocates nothing.
  void raise(const std::vector<EventHandler>& list, Snapshot& last, double value);
  // add_ and remove_ run on any thread, without mut1.
  std::mutex m_lists;
  Snapshot m_dataReadySnapshot = std::make_shared<const std::vector<EventHandler>>();
  Snapshot m_disconnectSnapshot = std::make_shared<const std::vector<EventHandler>>();
};

}  // namespace tavo
