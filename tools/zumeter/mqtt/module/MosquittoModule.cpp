// libmosquitto in a module of its own: zumeter opens it only for --mqtt.

#include <string_view>

#include "mqtt/MosquittoApi.h"

// Gives the caller one table of libmosquitto function pointers through a single exported C
// function, so every later library call goes through the table rather than through a symbol lookup
// of its own. Renaming the entry on one side only stops the build here.
static_assert(std::string_view(zumeter::kMqttEntry) == "zumeter_mqtt_1", "the entry below is kMqttEntry");

extern "C" __attribute__((visibility("default"))) const zumeter::MosquittoApi* zumeter_mqtt_1() {
  // The initialisers go by position, so they must follow the member order of MosquittoApi;
  // swapping two of the same signature, such as the last two, would still compile.
  static const zumeter::MosquittoApi api{&mosquitto_lib_init,
                                         &mosquitto_new,
                                         &mosquitto_destroy,
                                         &mosquitto_connect_callback_set,
                                         &mosquitto_disconnect_callback_set,
                                         &mosquitto_publish_callback_set,
                                         &mosquitto_reconnect_delay_set,
                                         &mosquitto_will_set,
                                         &mosquitto_username_pw_set,
                                         &mosquitto_tls_set,
                                         &mosquitto_connect_async,
                                         &mosquitto_loop_start,
                                         &mosquitto_loop_stop,
                                         &mosquitto_publish,
                                         &mosquitto_disconnect,
                                         &mosquitto_strerror,
                                         &mosquitto_connack_string};
  return &api;
}
