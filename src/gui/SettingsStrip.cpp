/*
 * Builds a row of number boxes and check boxes placed by measured text widths, and tells usable
 * numbers from unusable ones. The constructor creates the controls, sets their first values,
 * connects the change tracking and calls layOut() last, since that measures the finished labels
 * and check boxes. In the hour and row boxes a key passes eventFilter() before it reaches the
 * editor and its validator. Changed text then goes through acceptable() into m_lastAcceptable,
 * while load() silences that path and fills the controls and the record itself.
 */
#include "gui/SettingsStrip.h"

#include "settings/Settings.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QValidator>

namespace smsc::gui {

namespace {

constexpr int kTypedLimit = 3;
constexpr int kItemHeight = 12;
constexpr int kBoxHeight = 20;
constexpr int kGapWidth = 50;
constexpr int kMaxNumber = 999999; // hours and rows: any whole number the list's own items reach

// Digits only, typing stops at three characters; a longer text (a list item, a value from the
// file) stays as it is and may still be shortened. A number outside min..max (or no number) may
// stand while it is typed, but is not acceptable: the strip writes only acceptable values.
class WholeNumberInRange : public QValidator {
public:
    WholeNumberInRange(QLineEdit* edit, int min, int max)
        : QValidator(edit), m_edit(edit), m_min(min), m_max(max) {}
    State validate(QString& input, int&) const override {
        if (input.size() > kTypedLimit && input.size() >= m_edit->text().size())
            return Invalid;
        // The comparison is with ASCII 0 to 9, so full-width digits, signs and blanks are refused
        // at once. An empty text passes the loop and ends as Intermediate, which lets the operator
        // clear the box before typing a new number.
        for (const QChar c : input)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return Invalid;
        return inRange(input) ? Acceptable : Intermediate;
    }
    // Judges the value alone, not its length. toInt() fails on an empty or overflowing text, and
    // the plus test is needed because toInt() reads "+5" as 5. With cbSec's range, "600" passes
    // while "0" and "601" do not.
    bool inRange(const QString& text) const {
        bool ok = false;
        const int value = text.toInt(&ok);
        return ok && value >= m_min && value <= m_max && !text.startsWith(QLatin1Char('+'));
    }

private:
    QLineEdit* m_edit;
    const int m_min;
    const int m_max;
};

class ItemHeight : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
    }
};

QComboBox* MakeBox(QWidget* parent, const char* name, const QStringList& items, int max) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->addItems(items);
    box->setItemDelegate(new ItemHeight(box));
    box->lineEdit()->setValidator(new WholeNumberInRange(box->lineEdit(), 1, max));
    // addItems() selects the first item of a box that was empty, so selection and text are cleared
    // to leave the box blank until a value is set.
    box->setCurrentIndex(-1);
    box->setEditText(QString());
    return box;
}

QStringList Items(std::initializer_list<const char*> texts) {
    QStringList list;
    for (const char* t : texts)
        list << QLatin1String(t);
    return list;
}

// A label whose runs of blanks are drawn as gaps wide enough for a box, whatever the font's
// blank width: its text stays the label's text, and the boxes sit in the gaps.
class GapLabel : public QLabel {
public:
    GapLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

    // The parts of the text: words, and runs of blanks (each drawn kGapWidth wide).
    QStringList parts() const {
        QStringList list;
        static const QRegularExpression runs(QStringLiteral("( +|[^ ]+)"));
        for (auto it = runs.globalMatch(text()); it.hasNext();)
            list << it.next().captured(0);
        return list;
    }
    // Left edge and width of the gap'th run of blanks.
    QPair<int, int> gap(int index) const {
        // Adds up the widths in front of the wanted gap. If Label10's first two words were 60 and
        // 24 wide, gap 0 would start at 60 and gap 1 at 60 + 50 + 24 = 134. An index past the last
        // gap gives the full text width and a width of 0.
        int x = 0, seen = 0;
        for (const QString& part : parts()) {
            const int width = partWidth(part);
            if (part.startsWith(QLatin1Char(' ')) && seen++ == index)
                return {x, width};
            x += width;
        }
        return {x, 0};
    }
    QSize sizeHint() const override {
        // QLabel's own hint would count the blanks at the font's width. This sum, gap() and
        // paintEvent() must all measure with partWidth(), or the words would no longer line up
        // with the boxes.
        int width = 0;
        for (const QString& part : parts())
            width += partWidth(part);
        return {width, QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        int x = 0;
        for (const QString& part : parts()) {
            const int width = partWidth(part);
            if (!part.startsWith(QLatin1Char(' ')))
                painter.drawText(QRect(x, 0, width, height()), Qt::AlignLeft | Qt::AlignVCenter, part);
            x += width;
        }
    }

private:
    int partWidth(const QString& part) const {
        return part.startsWith(QLatin1Char(' ')) ? kGapWidth : fontMetrics().horizontalAdvance(part);
    }
};

void PlaceInGap(QComboBox* box, const GapLabel* label, int index) {
    // Label and box share a parent, so the label's position is added to the gap's. A gap 50 wide
    // gives a box 48 wide with 1 free on each side, and in a label 26 high the box starts (26 -
    // 20) / 2 = 3 below its top.
    const auto [x, width] = label->gap(index);
    box->setGeometry(label->x() + x + 1, label->y() + (label->height() - kBoxHeight) / 2, width - 2,
                     kBoxHeight);
}

} // namespace

SettingsStrip::SettingsStrip(QWidget* parent) : QGroupBox(parent) {
    setObjectName(QStringLiteral("GroupBox3"));
    setFixedHeight(49);

    // The labels are created before the boxes, so the boxes are stacked above them. The length of
    // a run of blanks does not matter, but the number of runs does: layOut() asks for one gap here
    // and two in Label10.
    Label8 = new GapLabel(QStringLiteral("每次间隔：        秒(1-600)获取未发短信"), this);
    Label8->setObjectName(QStringLiteral("Label8"));
    Label10 = new GapLabel(QStringLiteral("每次提取：       小时        条未发短信"), this);
    Label10->setObjectName(QStringLiteral("Label10"));

    cbSec = MakeBox(this, "cbSec",
                    Items({"5", "10", "15", "20", "30", "40", "50", "60", "90", "120", "300", "600"}), 600);
    cbbHour = MakeBox(
        this, "cbbHour",
        Items({"24", "48", "72", "96", "120", "150", "200", "250", "300", "400", "500", "1000", "100000"}),
        kMaxNumber);
    cbbHour->setCurrentIndex(cbbHour->findText(QStringLiteral("72")));
    cbSMSNum =
        MakeBox(this, "cbSMSNum", Items({"30", "50", "80", "100", "120", "150", "180", "200"}), kMaxNumber);
    // Connected after cbbHour got its 72, so that first value is not recorded: a box has no entry
    // in m_lastAcceptable until an acceptable change or load().
    for (QComboBox* box : {cbSec, cbbHour, cbSMSNum}) {
        connect(box, &QComboBox::editTextChanged, this, [this, box](const QString& text) {
            // Typing 7, 70, 700 into cbSec records 7 and then 70; 700 is above 600 and leaves the
            // 70 in place.
            if (acceptable(box))
                m_lastAcceptable[box] = text;
        });
        connect(box->lineEdit(), &QLineEdit::editingFinished, this, [this, box] {
            if (!acceptable(box) && m_lastAcceptable.contains(box)) {
                // With the box blocked, putting the old text back sends no editTextChanged, so it
                // does not look like an edit by the operator.
                const QSignalBlocker quiet(box);
                box->setEditText(m_lastAcceptable.value(box));
            }
        });
    }

    cbPack = new QCheckBox(QStringLiteral("打包发送"), this);
    cbPack->setObjectName(QStringLiteral("cbPack"));
    cbPack->setChecked(true);
    AutoStartCheckBox = new QCheckBox(QStringLiteral("开机启动"), this);
    AutoStartCheckBox->setObjectName(QStringLiteral("AutoStartCheckBox"));
    AutoStartCheckBox->setChecked(true);

    // The filter sits on the box and on its inner editor, so a key is caught whichever of the two
    // receives it. cbSec is left out and keeps its normal arrow keys.
    for (QComboBox* box : {cbbHour, cbSMSNum}) {
        box->installEventFilter(this);
        box->lineEdit()->installEventFilter(this);
    }
    layOut();
}

void SettingsStrip::layOut() {
    const int rowY = 14;
    const int rowHeight = 26;
    int x = 10;
    // The labels get their geometry first, because PlaceInGap() reads their position and height.
    // The casts below rely on the constructor having made both labels as GapLabel.
    for (QLabel* label : {Label8, Label10}) {
        label->setGeometry(x, rowY, label->sizeHint().width(), rowHeight);
        x += label->width() + 14;
    }
    PlaceInGap(cbSec, static_cast<GapLabel*>(Label8), 0);
    PlaceInGap(cbbHour, static_cast<GapLabel*>(Label10), 0);
    PlaceInGap(cbSMSNum, static_cast<GapLabel*>(Label10), 1);
    for (QCheckBox* box : {cbPack, AutoStartCheckBox}) {
        box->adjustSize();
        box->setGeometry(x, rowY, box->sizeHint().width(), rowHeight);
        x += box->width() + 12;
    }
}

void SettingsStrip::load(const settings::ServiceSettings& s) {
    // The blockers also silence the strip's own editTextChanged handler, which is why the loop at
    // the end records the loaded texts by hand.
    const QSignalBlocker b1(cbSec), b2(cbbHour), b3(cbSMSNum), b4(cbPack);
    cbSec->setEditText(s.secNum);
    cbbHour->setEditText(s.smsHour);
    cbSMSNum->setEditText(s.smsNum);
    cbPack->setChecked(s.smsPack);
    for (QComboBox* box : {cbSec, cbbHour, cbSMSNum})
        m_lastAcceptable[box] = box->currentText();
}

bool SettingsStrip::acceptable(const QComboBox* box) {
    // Asks inRange() rather than validate(), because a list item such as 1000 is over the typing
    // limit and still a usable value. A box with a different validator, or none, is not
    // acceptable.
    const auto* check = dynamic_cast<const WholeNumberInRange*>(box->lineEdit()->validator());
    return check && check->inRange(box->currentText());
}

bool SettingsStrip::cbSMSNumKeyDown(const QKeyEvent& event) {
    // Backspace brings no printable character, so the last test would swallow it; it has to be let
    // through first.
    if (event.key() == Qt::Key_Backspace)
        return false;
    if (event.matches(QKeySequence::Copy) || event.matches(QKeySequence::Cut) ||
        event.matches(QKeySequence::Paste) || event.matches(QKeySequence::Undo) ||
        event.matches(QKeySequence::SelectAll))
        return false;
    const QString text = event.text();
    // Down has no text, so typed is false and the key is swallowed. Shift is not in the mask, so
    // shifted characters count as typed; letters do too, and are left for the validator to refuse.
    const bool typed = !text.isEmpty() && text.at(0).isPrint() &&
                       !(event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    return !typed;
}

bool SettingsStrip::eventFilter(QObject* watched, QEvent* event) {
    // Both event types are delivered as QKeyEvent, which the cast below depends on. Keys that are
    // not swallowed go on to the base class and then to the watched control.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if (cbSMSNumKeyDown(key)) {
            event->accept(); // an accepted override keeps the key from firing a shortcut as well
            return true;
        }
    }
    return QGroupBox::eventFilter(watched, event);
}

} // namespace smsc::gui
