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

  // Subscriber lists, in order of registration. Changed only through add_/remove_.
  std::vector<EventHandler> DataReadyEvent;
  std::vector<EventHandler> DisconnectEvent;

 protected:
  void raise_DataReadyEvent(double i1) { raise(m_dataReadySnapshot, i1); }
  void raise_DisconnectEvent(double i1) { raise(m_disconnectSnapshot, i1); }

 private:
  using Snapshot = std::shared_ptr<const std::vector<EventHandler>>;
  void raise(const Snapshot& list, double value);
  // The lists change without mut1 (hosts subscribe from any thread); raising works on a snapshot,
  // made when the list changes so that a tick copies a pointer and allocates nothing.
  std::mutex m_lists;
  Snapshot m_dataReadySnapshot = std::make_shared<const std::vector<EventHandler>>();
  Snapshot m_disconnectSnapshot = std::make_shared<const std::vector<EventHandler>>();
};

}  // namespace tavo
