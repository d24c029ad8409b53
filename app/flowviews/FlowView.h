// The flow detail panel: one flow's times and protocol, and for each end its address and host
// name, port and service, what it sent with average rates, and where it is located (flag and a
// button that shows the place on the user's maps); and the local process that owns the flow.
// Every text is set by code into the controls of FlowView.ui. GUI thread only: host names and
// places are asked for without waiting, and what arrives later shows at the next setFlow.
#pragma once

#include "Flow.h"
#include "LatLong.h"
#include "nadr.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
namespace Ui
{
class FlowView;
}

class FlowView : public QWidget
{
    Q_OBJECT
public:
    explicit FlowView(QWidget *parent = nullptr);
    ~FlowView() override;

    // Fills every control from the flow; `addresses` are the local networks of the monitor the
    // flow came from (none: no locations and no process).
    void setFlow(const Flow &flow, const std::optional<QList<netmask_t>> &addresses);
    // The place text of one end (empty when not located); records that end's location.
    virtual QString findLocation(const Flow &flow, const std::optional<QList<netmask_t>> &addresses,
                                 bool source);
    virtual void clear();
    virtual void enableControls();
    virtual void showSrcMap();
    virtual void showDstMap();

    // The rate texts of one end: "1000 (8 kbps)" and "2 (0 pps)". A rate needs at least two
    // packets and an age above 0; the fraction is cut off.
    static QString bytesText(uint64_t bytes, uint64_t packets, double age);
    static QString packetsText(uint64_t packets, double age);

    QLabel *m_click_detach;
    QLabel *m_start_time;
    QLabel *m_finish_time;
    QLabel *m_protocol;
    QLabel *m_src_address;
    QLabel *m_src_port;
    QLabel *m_src_bytes;
    QLabel *m_src_packets;
    QLabel *m_src_location;
    QLabel *m_src_flag;
    QPushButton *m_src_map;
    QLabel *m_dst_address;
    QLabel *m_dst_port;
    QLabel *m_dst_bytes;
    QLabel *m_dst_packets;
    QLabel *m_dst_location;
    QLabel *m_dst_flag;
    QPushButton *m_dst_map;
    QLabel *m_proc_icon;
    QLabel *m_proc_pid;
    QLabel *m_proc_name;
    bool m_have_src = false;
    bool m_have_dst = false;
    LatLong m_src_ll;
    LatLong m_dst_ll;
    double m_src_accuracy = 0;
    double m_dst_accuracy = 0;

private:
    std::unique_ptr<Ui::FlowView> ui;
};
