/*
 * Builds the database settings dialog in code. It has five labelled edits, disabled at first, a
 * check box that flips their enabled state, a hold-to-show button on the password edit, and clear
 * buttons on four edits. Applying saves the name, server and port to the settings file, reconnects
 * the store and reports the result, while closing saves the same three values. The flags
 * m_inClick, m_closePending and m_closing decide whether SaveClose closes the dialog itself,
 * defers the close, or leaves it to a close already under way.
 */
#include "Base.h"

#include "DataModuleDataBase.h"
#include "Dialogs.h"
#include "ErrorGuard.h"
#include "Main.h"
#include "UnitINIFile.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

namespace ferrow {

const QString TformBase::DefaultPassword = QStringLiteral("1");

namespace {

// Draws a 32x32 grey icon: an eye (an outline ellipse with a filled pupil) for showing the
// password, or a cross for clearing an edit.
QIcon glyph(bool eye) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x80, 0x80, 0x80), 3));
    if (eye) {
        p.drawEllipse(QRectF(4, 10, 24, 12));
        p.setBrush(QColor(0x80, 0x80, 0x80));
        p.drawEllipse(QRectF(12, 12, 8, 8));
    } else {
        p.drawLine(QPointF(8, 8), QPointF(24, 24));
        p.drawLine(QPointF(24, 8), QPointF(8, 24));
    }
    return QIcon(pixmap);
}

// Finds the tool button that QLineEdit made for the action among its children. When none is found
// the caller leaves the focus policy alone.
QToolButton* buttonOf(QLineEdit* edit, QAction* action) {
    for (auto* button : edit->findChildren<QToolButton*>())
        if (button->defaultAction() == action)
            return button;
    return nullptr;
}

QAction* clearButton(QLineEdit* edit, const QString& name) {
    QAction* action = edit->addAction(glyph(false), QLineEdit::TrailingPosition);
    action->setObjectName(name);
    QObject::connect(action, &QAction::triggered, edit, &QLineEdit::clear);
    if (auto* button = buttonOf(edit, action))
        button->setFocusPolicy(Qt::NoFocus);
    return action;
}

} // namespace

TformBase::TformBase(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("formBase"));
    setWindowTitle(QStringLiteral("Настройки базы данных"));
    setFixedSize(387, 285);

    // With autoDefault off, this button does not become the dialog's default button when it gets
    // focus.
    sbConnectBasse = new QPushButton(QStringLiteral("Применить"), this);
    sbConnectBasse->setObjectName(QStringLiteral("sbConnectBasse"));
    sbConnectBasse->setGeometry(261, 245, 110, 30);
    sbConnectBasse->setAutoDefault(false);

    // The last argument is the label's top, and the edit sits 19 pixels below it. At 6, the label
    // covers 6 to 24 and the edit 25 to 51, so each row is 46 pixels apart: 52, 98, 144, 190.
    edtNameDataBase =
        addEdit(QStringLiteral("edtNameDataBase"), QStringLiteral("Имя базы данных"), labNameDataBase,
                QStringLiteral("postgres"), QStringLiteral("Введите имя базы"), 6);
    cbAllowChanges = new QCheckBox(QStringLiteral("Разрешить изменения"), this);
    cbAllowChanges->setObjectName(QStringLiteral("cbAllowChanges"));
    cbAllowChanges->setGeometry(16, 247, 200, 26);
    // The box is checked before its toggled signal is connected, so the edits stay disabled even
    // though the box shows as checked.
    cbAllowChanges->setChecked(true);
    edtAddressBase = addEdit(QStringLiteral("edtAddressBase"), QStringLiteral("Сервер"), labAddressBase,
                             QStringLiteral("localhost"), QStringLiteral("Укажите сервер"), 52);
    edtPortBase = addEdit(QStringLiteral("edtPortBase"), QStringLiteral("Порт базы данных"), labPortBase,
                          QStringLiteral("5432"), QStringLiteral("Укажите порт базы данных"), 98);
    edtUserName = addEdit(QStringLiteral("edtUserName"), QStringLiteral("Имя пользователя"), labUserName,
                          QStringLiteral("postgres"), QStringLiteral("Имя пользователя"), 144);
    edtPassword = addEdit(QStringLiteral("edtPassword"), QStringLiteral("Пароль базы"), labPassword,
                          DefaultPassword, QStringLiteral("Пароль"), 190);
    edtPassword->setEchoMode(QLineEdit::Password);

    PasswordEditButton = edtPassword->addAction(glyph(true), QLineEdit::TrailingPosition);
    PasswordEditButton->setObjectName(QStringLiteral("PasswordEditButton"));
    if (auto* button = buttonOf(edtPassword, PasswordEditButton)) {
        button->setFocusPolicy(Qt::NoFocus);
        // Unmasked only while held down.
        connect(button, &QToolButton::pressed, edtPassword,
                [this] { edtPassword->setEchoMode(QLineEdit::Normal); });
        connect(button, &QToolButton::released, edtPassword,
                [this] { edtPassword->setEchoMode(QLineEdit::Password); });
    }
    ebClearNameDataBase = clearButton(edtNameDataBase, QStringLiteral("ebClearNameDataBase"));
    ClearAddresBase = clearButton(edtAddressBase, QStringLiteral("ClearAddresBase"));
    ClearPortBase = clearButton(edtPortBase, QStringLiteral("ClearPortBase"));
    ClearUserName = clearButton(edtUserName, QStringLiteral("ClearUserName"));

    connect(cbAllowChanges, &QCheckBox::toggled, this,
            [this] { guarded(this, [this] { cbAllowChangesChange(); }); });
    connect(sbConnectBasse, &QPushButton::clicked, this, [this] {
        // While m_inClick is set, SaveClose only marks the close as pending, so the reconnect and
        // its message run while the dialog is still open.
        m_inClick = true;
        guarded(this, [this] { sbConnectBasseClick(); });
        m_inClick = false;
        // The save step asked for the close; it happens once the handler has returned, also
        // after an error in the connect.
        if (m_closePending) {
            m_closePending = false;
            close();
        }
    });
}

TformBase::~TformBase() = default;

// labelField is set through the reference, and its object name is "lab" plus the edit name without
// its first three characters: "edtNameDataBase" gives "labNameDataBase".
QLineEdit* TformBase::addEdit(const QString& name, const QString& label, QLabel*& labelField,
                              const QString& text, const QString& prompt, int top) {
    labelField = new QLabel(label, this);
    labelField->setObjectName(QStringLiteral("lab") + name.mid(3));
    labelField->setGeometry(16, top, 355, 18);
    auto* edit = new QLineEdit(text, this);
    edit->setObjectName(name);
    edit->setGeometry(16, top + 19, 355, 26);
    edit->setPlaceholderText(prompt);
    edit->setToolTip(QStringLiteral("Путь"));
    edit->setEnabled(false);
    return edit;
}

// Only the name, server and port are loaded; the user name and password keep the texts set at
// construction.
void TformBase::FormCreate() {
    formMain->LoadingThemes();
    edtNameDataBase->setText(formMain->FNameDataBase);
    edtAddressBase->setText(formMain->FAddressBase);
    edtPortBase->setText(formMain->FPortBase);
}

// Each control flips its own enabled state instead of following the box. When the box shows
// checked while the controls are disabled, unchecking it enables them.
void TformBase::cbAllowChangesChange() {
    for (QWidget* control : std::initializer_list<QWidget*>{edtNameDataBase, edtAddressBase, edtPortBase,
                                                            edtUserName, edtPassword, sbConnectBasse})
        control->setEnabled(!control->isEnabled());
}

void TformBase::SaveClose() {
    {
        // Release resets SettingsINIFile when the block is left, whether the writes finish or a
        // WriteString throws.
        SettingsINIFile = std::make_unique<TSettingsINIFile>("Settings");
        struct Release {
            std::unique_ptr<TSettingsINIFile>& held;
            ~Release() { held.reset(); }
        } release{SettingsINIFile};
        SettingsINIFile->WriteString("BASE", "AddressBase", edtAddressBase->text().toStdString());
        SettingsINIFile->WriteString("BASE", "NameDataBase", edtNameDataBase->text().toStdString());
        SettingsINIFile->WriteString("BASE", "PortBase", edtPortBase->text().toStdString());
    }
    // If the box was unchecked, this emits toggled and flips every control again. If it is already
    // checked, nothing changes.
    cbAllowChanges->setChecked(true);
    // When called from closeEvent, a close is already in progress, so none is started here.
    if (m_closing)
        return;
    if (m_inClick)
        m_closePending = true;
    else
        close();
}

void TformBase::sbConnectBasseClick() {
    SaveClose();
    // Close, connect and reopen run as one operation of the store, so no record's store step
    // can fall between them.
    DataModuleBase->reconnectAndOpen(edtNameDataBase->text().toStdString(),
                                     edtAddressBase->text().toStdString(), edtPortBase->text().toStdString(),
                                     edtUserName->text().toStdString(), edtPassword->text().toStdString());
    if (DataModuleBase->Connected())
        Dialogs::information(this, QStringLiteral("Подключение успешное"));
    else
        Dialogs::information(this, QStringLiteral("Подключение не удалось"));
}

// This routes Esc through close(), so closeEvent runs and the settings are saved.
void TformBase::reject() {
    close();
}

void TformBase::closeEvent(QCloseEvent* event) {
    m_closing = true;
    // saved stays false unless SaveClose runs to its end. In that case the close is ignored and
    // the dialog stays open.
    bool saved = false;
    guarded(this, [&] {
        SaveClose();
        saved = true;
    });
    m_closing = false;
    // A close deferred from the click is dropped here, since this close already takes its place or
    // was refused.
    m_closePending = false;
    if (saved)
        event->accept();
    else
        event->ignore();
}

} // namespace ferrow
