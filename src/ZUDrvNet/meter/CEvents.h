#pragma once
// The two notifications a host receives: the polling tick and the loss of the link.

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
  void raise_DataReadyEvent(double i1) { raise(DataReadyEvent, i1); }
  void raise_DisconnectEvent(double i1) { raise(DisconnectEvent, i1); }

 private:
  void raise(const std::vector<EventHandler>& list, double value);
  // The lists change without mut1 (hosts subscribe from any thread); raising works on a snapshot.
  std::mutex m_lists;
};

}  // namespace tavo
