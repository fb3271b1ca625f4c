// The fingerprint list: one row per fingerprint, its name and, on the row
// under the mouse or selected, a delete mark. No header, no scroll bars.
#pragma once
#include <QTableWidget>

namespace lumo {

class CMyListCtrl : public QTableWidget {
  Q_OBJECT

 public:
  static constexpr int kNameColumnWidth = 420;
  static constexpr int kDeleteColumnWidth = 28;
  static constexpr int kMaxRows = 30;

  explicit CMyListCtrl(QWidget* parent = nullptr);

  // Setting it measures the rows again.
  void SetRowHeight(int height);
  int RowHeight() const { return rowHeight_; }
  int HoveredRow() const { return hoveredRow_; }
  int SelectedRow() const { return selectedRow_; }
  bool OverDelete() const { return overDelete_; }
  // Whether `row` is drawn highlighted (with its delete mark).
  bool Highlighted(int row) const;

  // Replaces the rows with these names.
  void SetNames(const QStringList& names);
  QString Name(int row) const;

 signals:
  void deleteClicked(int row);
  void renameRequested(int row);

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  // F2 renames the current row, Delete deletes it; the arrows move.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  class RowPainter;
  friend class RowPainter;

  int rowHeight_ = 40;
  int hoveredRow_ = -1;
  int selectedRow_ = -1;
  bool overDelete_ = false;
  bool overName_ = false;
};

}  // namespace lumo
