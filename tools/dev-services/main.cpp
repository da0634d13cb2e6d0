// dev-services: the web-service and speech-service doubles on loopback, with a scripted default,
// for running the program and its pages without the real services:
//
//   build/dev-services            prints the two base URLs, runs until Ctrl-C (or SIGTERM)
//   QUILLOVOICE_API_URL=<web URL> build/quillovoice
//
// The web double answers a speech-token request with a token pointing at the speech double,
// the e-mail sign-in and registration with a token pair and a user, the token refresh with a fresh
// access token, and every other call with an empty JSON object.
// The speech double answers any audio with one short fixed transcript.
#include <csignal>
#include <cstdio>
#include <string>

#include "support/speech_double.hpp"
#include "support/web_double.hpp"

namespace {

using quillo::test::Answer;
using quillo::test::SpeechScript;

constexpr const char* transcript = "Hello from the development services.";

std::string token_answer(const std::string& speech_url) {
  return std::string(R"({"token":"dev-speech-token","provider":"assemblyai","ws_url":")") + speech_url +
         R"(/v3/ws?sample_rate=16000&encoding=pcm_s16le&format_turns=true","expires_in":3600,)"
         R"("vocabulary":[],"stt_keyterms":[],"language":"en"})";
}

SpeechScript speech_session() {
  std::string words = R"("transcript":")" + std::string(transcript) + R"(")";
  return SpeechScript()
      .send_text(R"({"type":"Begin","id":"dev-session","expires_at":4102444800})")
      .wait_for_binary(1)
      .send_text(
          R"({"type":"Turn","turn_order":0,"end_of_turn":false,"turn_is_formatted":false,"transcript":"hello"})")
      .wait_for_text("ForceEndpoint")
      .send_text(R"({"type":"Turn","turn_order":0,"end_of_turn":true,"turn_is_formatted":true,)" + words +
                 R"(,"language_code":"en","end_of_turn_confidence":0.9})")
      .wait_for_text("Terminate")
      .send_text(R"({"type":"Termination","audio_duration_seconds":1.0,"session_duration_seconds":1.0})")
      .close(1000);
}

}  // namespace

int main() {
  // Block the stop signals before the doubles start their threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quillo::test::SpeechDouble speech;
  speech.set_script(speech_session());

  quillo::test::WebDouble web;
  web.set_default(Answer::json(200, "{}"));
  web.script("POST", "/stt/token", Answer::json(200, token_answer(speech.url())));
  const std::string sign_in = R"({"accessToken":"dev-access-token","refreshToken":"dev-refresh-token",)"
                              R"("user":{"id":"dev-user","email":"dev@example.org","name":"Dev User"}})";
  web.script("POST", "/auth/login", Answer::json(200, sign_in));
  web.script("POST", "/auth/register", Answer::json(200, sign_in));
  web.script("POST", "/auth/refresh", Answer::json(200, R"({"accessToken":"dev-access-token"})"));
  web.script("GET", "/vocabulary", Answer::json(200, R"({"words":[]})"));

  std::printf("web service:    %s\n", web.base_url().c_str());
  std::printf("speech service: %s\n", speech.url().c_str());
  std::printf("start the program with QUILLOVOICE_API_URL=%s\n", web.base_url().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("dev-services: stopping\n");
  return 0;
}
