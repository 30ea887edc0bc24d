#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace ferrow {

class DatabaseError;

// Every modal box and chooser of both programs goes through here, so that tests can answer them
// in advance and never block on a window.
class Dialogs {
public:
    enum class Kind { Information, Error, DatabaseError, Confirmation, SaveFile, Directory };
    struct Request {
        Kind kind;
        QString title;
        QString text;
        QString filter;
        QString defaultSuffix;
        QString startDirectory;
    };
    // Receives every request instead of a real window and returns the answer: Confirmation ->
    // "yes" or anything else for No; SaveFile/Directory -> a path, or empty for cancel.
    using Responder = std::function<QString(const Request&)>;
    static void setResponder(Responder responder); // empty restores the real dialogs

    static void information(QWidget* parent, const QString& text);
    static void error(QWidget* parent, const QString& text);
    // The database layer's own error window: kept on top, with the server's message, SQLSTATE,
    // detail and hint where the server gave them.
    static void databaseError(QWidget* parent, const DatabaseError& e);
    // Yes/No with No as the default button.
    static bool confirm(QWidget* parent, const QString& text);
    static QString saveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix);
    static QString directory(QWidget* parent, const QString& title, const QString& startDirectory);
};

} // namespace ferrow
