/*
 * Replaces the model layer with objects driven by one shared Script. The test, the backend and the
 * models it makes hold the same Script, so answers can be changed between calls and the records
 * outlive the models. A call first records its arguments, then runs the hook, then throws or takes
 * the next answer from the front of its queue. The Script has no lock, so the test reads it while
 * no call is running. Log lines are checked separately, by swapping spdlog's default logger for
 * one that writes to memory.
 */
#pragma once
// A model backend whose answers are written by the test, recording every
// call, setting and load so that the tagger's side of the conversation can be
// checked without a model file.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "tagger/llama_backend.h"

namespace kavrel::test {

struct Script {
  std::deque<std::string> text_answers;    // one per completion; "" when exhausted
  std::deque<std::string> vision_answers;  // one per chat
  std::optional<std::string> call_error;   // thrown by every call when set
  std::function<void()> during_call;       // runs inside every call
  bool fail_text_load = false;
  bool fail_vision_load = false;

  std::vector<std::string> prompts;
  std::vector<CompletionSettings> text_settings;
  std::vector<std::vector<ChatMessage>> chats;
  std::vector<CompletionSettings> chat_settings;
  std::vector<TextModelSettings> text_loads;
  std::vector<VisionModelSettings> vision_loads;
  // Raised in the model constructors and lowered in their destructors, so a return to 0 shows that
  // the models were released. A load that fails builds no model and leaves the count alone.
  int live_text_models = 0;
  int live_vision_models = 0;
};

class ScriptedTextModel final : public TextModel {
 public:
  explicit ScriptedTextModel(std::shared_ptr<Script> s) : s_(std::move(s)) { ++s_->live_text_models; }
  ~ScriptedTextModel() override { --s_->live_text_models; }
  std::string complete(const std::string& prompt, const CompletionSettings& settings) override {
    s_->prompts.push_back(prompt);
    s_->text_settings.push_back(settings);
    // The hook runs after the recording and before the error check, so it can still set call_error
    // or queue an answer for this same call.
    if (s_->during_call) s_->during_call();
    // Thrown before the pop, so a failing call uses up no answer. call_error stays set, and later
    // calls fail too until the test resets it.
    if (s_->call_error) throw ModelError(*s_->call_error);
    if (s_->text_answers.empty()) return "";
    std::string a = s_->text_answers.front();
    s_->text_answers.pop_front();
    return a;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedVisionModel final : public VisionModel {
 public:
  explicit ScriptedVisionModel(std::shared_ptr<Script> s) : s_(std::move(s)) { ++s_->live_vision_models; }
  ~ScriptedVisionModel() override { --s_->live_vision_models; }
  std::string chat(const std::vector<ChatMessage>& messages, const CompletionSettings& settings) override {
    s_->chats.push_back(messages);
    s_->chat_settings.push_back(settings);
    // Pictures are checked as the real projector checks them.
    for (const auto& message : messages)
      for (const auto& part : message.parts)
        if (part.kind == ChatPart::Kind::raster) check_raster(part);
    if (s_->during_call) s_->during_call();
    if (s_->call_error) throw ModelError(*s_->call_error);
    if (s_->vision_answers.empty()) return "";
    std::string a = s_->vision_answers.front();
    s_->vision_answers.pop_front();
    return a;
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedBackend final : public ModelBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::unique_ptr<TextModel> load_text_model(const TextModelSettings& settings) override {
    // Recorded before the failure check, so failed attempts count as loads as well.
    s_->text_loads.push_back(settings);
    if (s_->fail_text_load) throw ModelError("bad magic");
    return std::make_unique<ScriptedTextModel>(s_);
  }
  std::unique_ptr<VisionModel> load_vision_model(const VisionModelSettings& settings) override {
    s_->vision_loads.push_back(settings);
    if (s_->fail_vision_load) throw ModelError("bad projector");
    return std::make_unique<ScriptedVisionModel>(s_);
  }

 private:
  std::shared_ptr<Script> s_;
};

// Collects the default logger's lines for the object's life.
class LogCapture {
 public:
  // The ring holds 4096 lines; beyond that the oldest are dropped.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    // Level, bar, message: a warning "x" is kept as "warning|x", the form the tests compare
    // against.
    sink_->set_pattern("%l|%v");
    spdlog::set_default_logger(logger);
  }
  // Puts back the logger found at construction, so nested captures have to end in reverse order.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Matches a whole line. The formatted text ends with a line break, which is stripped before
  // comparing.
  bool has(const std::string& line) const {
    for (auto l : lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }
  bool any_starts_with(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kavrel::test
