#pragma once
// The part of libmosquitto that --mqtt uses, as the MQTT module (module/MosquittoModule.cpp) hands
// it over: zumeter itself does not link libmosquitto, whose libssl and libcrypto would otherwise
// be loaded, and cost milliseconds, at every start.

#include <mosquitto.h>

namespace zumeter {

struct MosquittoApi {
  decltype(&mosquitto_lib_init) lib_init;
  decltype(&mosquitto_new) create;
  decltype(&mosquitto_destroy) destroy;
  decltype(&mosquitto_connect_callback_set) connect_callback_set;
  decltype(&mosquitto_disconnect_callback_set) disconnect_callback_set;
  decltype(&mosquitto_publish_callback_set) publish_callback_set;
  decltype(&mosquitto_reconnect_delay_set) reconnect_delay_set;
  decltype(&mosquitto_will_set) will_set;
  decltype(&mosquitto_username_pw_set) username_pw_set;
  decltype(&mosquitto_tls_set) tls_set;
  decltype(&mosquitto_connect_async) connect_async;
  decltype(&mosquitto_loop_start) loop_start;
  decltype(&mosquitto_loop_stop) loop_stop;
  decltype(&mosquitto_publish) publish;
  decltype(&mosquitto_disconnect) disconnect;
  decltype(&mosquitto_strerror) strerror;
  decltype(&mosquitto_connack_string) connack_string;
};

// What the module exports under kMqttEntry; the number changes with MosquittoApi.
using MqttEntry = const MosquittoApi* (*)();
inline constexpr const char* kMqttEntry = "zumeter_mqtt_1";
inline constexpr const char* kMqttModule = "zumeter-mqtt.so";

}  // namespace zumeter
