// The clipboard on X11: the CLIPBOARD selection. Our text is served from a window of our own on a
// thread of its own; reading another owner's text converts the selection to UTF-8 (or Latin-1),
// incrementally when it is large. XFIXES reports every change of the owner, so the sequence number
// moves on each copy of another program as well as on ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/program_end.hpp"
#include "platform/x11/x11_input.hpp"
#include "platform/x11/x_errors.hpp"
#include "text/text.hpp"

namespace quillo::platform::x11 {
namespace {

constexpr auto answer_limit = std::chrono::seconds(2);
constexpr auto conversion_limit = std::chrono::milliseconds(1500);
// A loaded machine can take seconds to start the child that keeps the clipboard.
constexpr auto hand_over_limit = std::chrono::milliseconds(10000);

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) text::append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  for (char32_t c : text::decode(utf8)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

// Answers one conversion request of `text` on `clipboard` (TARGETS, UTF-8 and Latin-1 forms).
void answer_request(Display* display, const XSelectionRequestEvent& request, Atom clipboard,
                    const std::optional<std::string>& text) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom text_atom = XInternAtom(display, "TEXT", False);
  const Atom plain_utf8 = XInternAtom(display, "text/plain;charset=utf-8", False);
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  const Atom property = request.property == None ? request.target : request.property;
  if (request.selection == clipboard && text) {
    if (request.target == targets) {
      const Atom offered[] = {targets, utf8, plain_utf8, text_atom, XA_STRING};
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 5);
      reply.property = property;
    } else if (request.target == utf8 || request.target == plain_utf8 || request.target == text_atom ||
               request.target == XA_STRING) {
      const bool latin1 = request.target == XA_STRING;
      const std::string bytes = latin1 ? utf8_to_latin1(*text) : *text;
      const long limit =
          XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
      if (static_cast<long>(bytes.size()) < limit * 4 - 256) {
        const Atom type = latin1 ? XA_STRING : request.target == text_atom ? utf8 : request.target;
        XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.property = property;
      }
    }
  }
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XSync(display, False);
  (void)take_error(display);  // a requestor that went away
}

// The body of the child that keeps the user's clipboard text after the program has ended, where no
// clipboard manager takes it over: it owns the selection on a connection of its own until another
// program copies something.
[[noreturn]] void keep_serving(const std::string& text) {
  ::setsid();
  // Nothing of the program's files, locks, sockets and outputs stays open.
  if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  }
  ::close_range(3, ~0U, 0);
  // The end of the display ends the child, without the program's exit handlers.
  XSetIOErrorHandler([](Display*) -> int { ::_exit(0); });
  Display* display = XOpenDisplay(nullptr);
  if (!display) ::_exit(0);
  trap_errors(display);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) ::_exit(0);
  const std::optional<std::string> served = text;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionRequest) answer_request(display, event.xselectionrequest, clipboard, served);
    if (event.type == SelectionClear) ::_exit(0);
  }
}

class X11Clipboard final : public Clipboard {
 public:
  // `selection`: "CLIPBOARD", or "PRIMARY" (the text last selected, which some terminals paste).
  X11Clipboard(Display* display, int fixes_event_base, const char* selection)
      : display_(display), fixes_base_(fixes_event_base) {
    trap_errors(display_);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    clipboard_ = atom(selection);
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    property_ = atom("QUILLO_CLIPBOARD");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    XFixesSelectSelectionInput(display_, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    stopped_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    XDestroyWindow(display_, window_);
    untrap_errors(display_);
    XCloseDisplay(display_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::expected<std::optional<std::string>, ClipboardError> get_text() override {
    return on_thread<std::expected<std::optional<std::string>, ClipboardError>>(
        [this] { return read_text(); });
  }

  std::expected<void, ClipboardError> set_text(std::string_view text) override {
    return on_thread<std::expected<void, ClipboardError>>(
        [this, text = std::string(text)] { return take_ownership(text); });
  }

  std::expected<void, ClipboardError> clear() override {
    return on_thread<std::expected<void, ClipboardError>>([this] { return take_ownership(std::nullopt); });
  }

  // At the program's end the text we own would go with us: a clipboard manager is asked to take
  // it over (ICCCM's SAVE_TARGETS); without one, a child process keeps serving it. Either way the
  // program ends only once the selection has moved, so it never lies ownerless in between.
  void hand_over() {
    (void)on_thread<bool>(hand_over_limit, [this] {
      handle_pending_events();
      if (!owned_ || XGetSelectionOwner(display_, clipboard_) != window_) return true;
      const Atom manager = atom("CLIPBOARD_MANAGER");
      if (XGetSelectionOwner(display_, manager) != None) {
        notified_ = false;
        XConvertSelection(display_, manager, atom("SAVE_TARGETS"), None, window_, CurrentTime);
        XFlush(display_);
        if (wait_until([this] { return notified_; }, conversion_limit)) return true;
      }
      const std::string text = *owned_;
      const pid_t child = ::fork();
      if (child == 0) keep_serving(text);
      // The child's ownership clears ours; a child that cannot take it ends at once.
      if (child > 0) {
        wait_until([this, child] { return !owned_ || ::waitpid(child, nullptr, WNOHANG) == child; },
                   hand_over_limit - std::chrono::milliseconds(500));
      }
      return true;
    });
  }

  std::uint64_t sequence_number() override {
    // Owner changes that the server made before this call are counted first.
    (void)on_thread<bool>([this] {
      XSync(display_, False);
      handle_pending_events();
      return true;
    });
    return sequence_.load();
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void wake() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "w", 1);
  }

  // Runs `work` on the clipboard's thread and waits for its answer.
  template <class Answer>
  Answer on_thread(std::function<Answer()> work) {
    return on_thread(answer_limit, std::move(work));
  }
  template <class Answer>
  Answer on_thread(std::chrono::milliseconds limit, std::function<Answer()> work) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    if (future.wait_for(limit) != std::future_status::ready) {
      if constexpr (std::is_same_v<Answer, bool>) {
        return false;
      } else {
        return std::unexpected(ClipboardError::held_by_other());
      }
    }
    return future.get();
  }

  void run() {
    while (!stopped_.load()) {
      handle_pending_events();
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      if (!jobs.empty()) continue;
      wait_for_input(std::chrono::milliseconds(1000));
    }
  }

  // Waits until the X connection or the wake pipe has something, at most `limit`.
  void wait_for_input(std::chrono::milliseconds limit) {
    if (XPending(display_) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, wake_[0] >= 0 ? 2 : 1, static_cast<int>(limit.count())) > 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      (void)!read(wake_[0], drain, sizeof(drain));
    }
  }

  void handle_pending_events() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
  }

  void handle(XEvent& event) {
    if (event.type == fixes_base_ + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      // Our own ownership was counted when we took it.
      if (notify.owner != window_) sequence_.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        answer_request(display_, event.xselectionrequest, clipboard_, owned_);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case PropertyNotify:
        if (event.xproperty.window == window_ && event.xproperty.atom == property_ &&
            event.xproperty.state == PropertyNewValue) {
          property_arrived_ = true;
        }
        break;
      case SelectionNotify:
        if (event.xselection.requestor == window_) {
          notify_ = event.xselection;
          notified_ = true;
        }
        break;
      default:
        break;
    }
  }

  std::expected<void, ClipboardError> take_ownership(std::optional<std::string> text) {
    // Owner changes before ours are counted before ours.
    XSync(display_, False);
    handle_pending_events();
    owned_ = std::move(text);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    if (XGetSelectionOwner(display_, clipboard_) != window_) {
      owned_.reset();
      return std::unexpected(ClipboardError::unknown("Could not place the specified text to the clipboard"));
    }
    sequence_.fetch_add(1);
    return {};
  }

  // Waits for `done` while serving the selection meanwhile; false after the limit.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      handle_pending_events();
      if (done()) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_for_input(std::min(left, std::chrono::milliseconds(50)));
    }
  }

  // The property's bytes and type, deleted after reading.
  std::optional<std::pair<Atom, std::string>> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property_, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return std::nullopt;
    }
    std::string bytes;
    if (data && type != incr_)
      bytes.assign(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
    if (data) XFree(data);
    return std::pair{type, std::move(bytes)};
  }

  std::optional<std::string> convert(Atom target) {
    XDeleteProperty(display_, window_, property_);
    notified_ = false;
    property_arrived_ = false;
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    if (!wait_until([this] { return notified_; }, conversion_limit)) return std::nullopt;
    if (notify_.property == None) return std::nullopt;
    property_arrived_ = false;
    auto first = take_property();
    if (!first) return std::nullopt;
    if (first->first != incr_) return first->second;
    // Incremental: each chunk arrives as a new value of the property; an empty one ends it.
    std::string whole;
    for (;;) {
      if (!wait_until([this] { return property_arrived_; }, conversion_limit)) return std::nullopt;
      property_arrived_ = false;
      auto chunk = take_property();
      if (!chunk) return std::nullopt;
      if (chunk->second.empty()) return whole;
      whole += chunk->second;
    }
  }

  std::expected<std::optional<std::string>, ClipboardError> read_text() {
    handle_pending_events();
    const Window owner = XGetSelectionOwner(display_, clipboard_);
    if (owner == window_) return owned_;
    if (owner == None) return std::optional<std::string>{};
    if (auto utf8 = convert(utf8_)) return std::optional<std::string>(text::sanitize_utf8(*utf8));
    if (auto latin1 = convert(XA_STRING)) return std::optional<std::string>(latin1_to_utf8(*latin1));
    return std::optional<std::string>{};
  }

  Display* const display_;
  const int fixes_base_;
  Atom clipboard_ = None, utf8_ = None, incr_ = None, property_ = None;
  Window window_ = 0;
  std::optional<std::string> owned_;  // what we serve while we own the selection (none: no text)
  XSelectionEvent notify_{};
  bool notified_ = false;
  bool property_arrived_ = false;
  std::atomic<std::uint64_t> sequence_{1};
  std::atomic<bool> stopped_{false};
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

namespace {

std::expected<std::shared_ptr<Clipboard>, std::string> open_selection(const std::string& name,
                                                                      const char* selection) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return std::unexpected(std::string("the X display does not open"));
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return std::unexpected(std::string("the X server has no XFIXES"));
  }
  return std::make_shared<X11Clipboard>(display, event_base, selection);
}

}  // namespace

std::expected<std::shared_ptr<Clipboard>, std::string> open_clipboard(const std::string& name) {
  return open_selection(name, "CLIPBOARD");
}

std::expected<std::shared_ptr<Clipboard>, std::string> open_primary_selection(const std::string& name) {
  return open_selection(name, "PRIMARY");
}

void hand_over_at_exit(const std::shared_ptr<Clipboard>& clipboard) {
  std::weak_ptr<X11Clipboard> kept = std::dynamic_pointer_cast<X11Clipboard>(clipboard);
  at_program_end([kept] {
    if (auto board = kept.lock()) board->hand_over();
  });
}

}  // namespace quillo::platform::x11
