// PrivilegedActions.shared(): installs the privileged helper once at launch, with the
// administrator's consent, then opens the helper client's connection. The application does not
// run without its helper.
#pragma once

class PrivilegedActions
{
public:
    static PrivilegedActions &shared();

    // Installs the helper if this run has not done so and connects the client. Returns true;
    // when the helper cannot be installed it shows the alert and exits with status 1.
    bool installHelper();
    // The modal alert of a failed installation.
    void needPrivilegeAlert();

    bool m_blessed = false; // the helper was installed (blessed) in this run

private:
    PrivilegedActions() = default;
};
