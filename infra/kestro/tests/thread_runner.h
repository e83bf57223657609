// A thread that stays alive between steps of a test: run() executes a
// function on it and waits for it to finish.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class thread_runner {
  public:
    thread_runner() : t_([this] { loop(); }) {}
    ~thread_runner() {
        run(nullptr);
        t_.join();
    }
    void run(std::function<void()> fn) {
        std::unique_lock<std::mutex> l(m_);
        job_ = std::move(fn);
        has_job_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return !has_job_; });
    }

  private:
    void loop() {
        for (;;) {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [this] { return has_job_; });
            if (!job_) {
                has_job_ = false;
                cv_.notify_all();
                return;
            }
            job_();
            has_job_ = false;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool has_job_ = false;
    std::thread t_;
};
