/*
 * Runs the child through posix_spawn with a pipe for each standard stream. ReadLine polls both
 * output pipes and gathers their bytes in `pending_` and `errors_`, from which lines and error
 * text are handed out. Wait reaps the child and clears `pid_`, which Signal, ErrorOutput and the
 * destructor use to tell whether it is still to be reaped.
 */
#include "tests/support/line_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace vvr::testing {

namespace {

using Clock = std::chrono::steady_clock;

void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LineProcess::LineProcess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child, and out of other children started
  // meanwhile; the copies dup2 makes as 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into `words`, which must not grow or go away before the spawn.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the result, not in errno, and the program is not looked up in PATH.
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the child's write ends, its reads would never see the end of the
  // output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (error != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << strerror(error);
    CloseFd(&in_);
    CloseFd(&out_);
    CloseFd(&err_);
    return;
  }
  // A child that ended leaves its input pipe without a reader; writing then must not kill us.
  signal(SIGPIPE, SIG_IGN);
  pid_ = pid;
}

LineProcess::~LineProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(&in_);
  CloseFd(&out_);
  CloseFd(&err_);
}

void LineProcess::Send(std::string_view line) {
  if (in_ < 0) {
    return;
  }
  std::string text(line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from `done`; any error but EINTR
    // drops the rest of the line.
    ssize_t wrote = write(in_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    done += static_cast<size_t>(wrote);
  }
}

void LineProcess::CloseInput() {
  CloseFd(&in_);
}

std::optional<std::string> LineProcess::ReadLine(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Earlier reads may have brought several lines at once, so the buffer is served before the
    // pipe, even with a timeout of zero.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) {
      return std::nullopt;
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int ready = poll(fds, err_ >= 0 ? 2 : 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // On a timeout an unfinished line stays in `pending_` for the next call to complete.
    if (ready <= 0) {
      return std::nullopt;
    }
    // Standard error is drained here too: a child blocked on a full error pipe would never write
    // the awaited line.
    if (err_ >= 0 && fds[1].revents != 0) {
      char buffer[4096];
      ssize_t got = read(err_, buffer, sizeof(buffer));
      if (got > 0) {
        errors_.append(buffer, static_cast<size_t>(got));
      } else {
        CloseFd(&err_);
      }
    }
    if (fds[0].revents != 0) {
      char buffer[65536];
      ssize_t got = read(out_, buffer, sizeof(buffer));
      if (got > 0) {
        pending_.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseFd(&out_);
      }
    }
  }
}

std::string LineProcess::ErrorOutput() {
  while (err_ >= 0) {
    pollfd fd{err_, POLLIN, 0};
    // A running child is only asked for what is there now; after Wait, each poll allows up to a
    // second for the pipe to deliver more or close.
    if (poll(&fd, 1, pid_ > 0 ? 0 : 1000) <= 0) {
      break;
    }
    char buffer[4096];
    ssize_t got = read(err_, buffer, sizeof(buffer));
    if (got <= 0) {
      CloseFd(&err_);
      break;
    }
    errors_.append(buffer, static_cast<size_t>(got));
  }
  return errors_;
}

int LineProcess::Wait(std::chrono::milliseconds timeout) {
  // A repeated call returns the stored code, since a child can be reaped only once.
  if (pid_ <= 0) {
    return exitCode_;
  }
  Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      break;
    }
    if (got < 0 && errno != EINTR) {
      return -1;
    }
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
      exitCode_ = -1;
      return -1;
    }
    usleep(2000);
  }
  // Once reaped, the process id may be given to another process, so it must not be signalled
  // again.
  pid_ = 0;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitCode_;
}

void LineProcess::Signal(int signal) {
  if (pid_ > 0) {
    kill(pid_, signal);
  }
}

}  // namespace vvr::testing
