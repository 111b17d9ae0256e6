#pragma once

#include <QDate>
#include <QWidget>

#include <map>
#include <string>
#include <vector>

namespace dorlix {

// Bars of words per day, for the last days the history can still cover.
class WordChart : public QWidget {
 public:
  // Retention keeps about 50 records, so more than 30 days would only show empty bars.
  static constexpr int DAYS_SHOWN = 30;

  WordChart(const std::map<std::string, long long>& day_words, QDate today, QWidget* parent = nullptr);

  // One value per day from the later of the first counted day and 29 days ago up to today.
  const std::vector<long long>& bars() const { return bars_; }
  QDate first_day() const { return first_day_; }
  long long highest() const { return highest_; }
  // Where bar `index` is drawn, for tests that read the screen.
  QRect bar_rect(int index) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect plot_area() const;

  std::vector<long long> bars_;
  QDate first_day_;
  long long highest_ = 0;
};

}  // namespace dorlix
