#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

namespace zelvo {

// The sign-in and sign-up state behind the four sign-in and sign-up screens: the text typed into
// the user-name and password fields (kept here so it survives a change between the screens), the
// loading flag, and the two operations. Results reach the user as banners.
class AuthProvide : public QObject {
    Q_OBJECT
public:
    AuthProvide() = default;

    QString usernameText;
    QString passwordText;
    bool isLoading = false;

    // Signs in with the typed user name and password. `context` is the calling screen; the home
    // window replaces it on success while it still exists.
    QCoro::Task<void> login(QPointer<QObject> context);
    QCoro::Task<void> signup();

    // The device's description sent with both requests.
    QCoro::Task<QString> getDeviceId();
    QCoro::Task<QString> getDeviceName();
    QCoro::Task<QString> getDeviceType();
    // The public address from the IP lookup service, or "0.0.0.0" (gives up after 5 s).
    QCoro::Task<QString> getIpAddress();

signals:
    // "Notify listeners": screens redraw on it.
    void changed();

private:
    void setLoading(bool loading);
    QString accountEmail() const;
};

} // namespace zelvo
