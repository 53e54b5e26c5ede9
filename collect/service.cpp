// Services: a TCP or UDP flow belongs to the port that names its service,
// which is the well-known one of its two ports (below 1024, or named in
// /etc/services) or, where both or neither are, the lower one; a client's
// ephemeral port then never stands for the service. ICMP flows carry a
// type and a code where others carry ports, and are shown by their names.
// The rule is here twice, in C++ and in SQL, and nowhere else.
#include "service.h"

#include <algorithm>
#include <array>
#include <netdb.h>
#include <netinet/in.h>
#include <span>

namespace {
// A list of these can be searched by number, so gaps and the order of the entries don't matter.
struct icmp_type {
    int type;
    const char *name;
};

constexpr std::array icmp_types{
    icmp_type{0, "echo-reply"},           icmp_type{3, "unreachable"},
    icmp_type{4, "source-quench"},        icmp_type{5, "redirect"},
    icmp_type{8, "echo-request"},         icmp_type{9, "router-advertisement"},
    icmp_type{10, "router-solicitation"}, icmp_type{11, "time-exceeded"},
    icmp_type{12, "parameter-problem"},   icmp_type{13, "timestamp-request"},
    icmp_type{14, "timestamp-reply"},
};

// Indexed by the code itself: an entry's position is its code, so 3 gives port-unreachable.
// Inserting or reordering entries would misname every code after the change.
constexpr std::array icmp_unreachable{
    "net-unreachable",
    "host-unreachable",
    "protocol-unreachable",
    "port-unreachable",
    "fragmentation-needed",
    "source-route-failed",
    "net-unknown",
    "host-unknown",
    "source-host-isolated",
    "net-prohibited",
    "host-prohibited",
    "tos-net-unreachable",
    "tos-host-unreachable",
    "communication-prohibited",
    "host-precedence-violation",
    "precedence-cutoff",
};

// ICMPv6 numbers its types differently: 3 is time-exceeded here but unreachable in icmp_types, so
// the address family must pick the table.
constexpr std::array icmp6_types{
    icmp_type{1, "unreachable"},
    icmp_type{2, "packet-too-big"},
    icmp_type{3, "time-exceeded"},
    icmp_type{4, "parameter-problem"},
    icmp_type{128, "echo-request"},
    icmp_type{129, "echo-reply"},
    icmp_type{130, "listener-query"},
    icmp_type{131, "listener-report"},
    icmp_type{132, "listener-done"},
    icmp_type{133, "router-solicitation"},
    icmp_type{134, "router-advertisement"},
    icmp_type{135, "neighbour-solicitation"},
    icmp_type{136, "neighbour-advertisement"},
    icmp_type{137, "redirect"},
    icmp_type{143, "listener-report-v2"},
};

// Indexed by code like icmp_unreachable, but with its own order: port-unreachable is 4 here, not
// 3.
constexpr std::array icmp6_unreachable{
    "no-route",         "communication-prohibited", "beyond-scope", "address-unreachable",
    "port-unreachable", "source-address-failed",    "reject-route",
};
}  // namespace

std::vector<int>
named_ports(const std::string &protocol)
{
    std::vector<int> ports;
    // getservent walks one position shared by the whole process, so the walk is rewound to the
    // first entry before reading.
    setservent(0);
    while (servent *s = getservent())
        if (protocol == s->s_proto)
            ports.push_back(ntohs(std::uint16_t(s->s_port)));
    endservent();
    // unique drops only neighbouring duplicates, and well_known_port searches by halves; both need
    // the sorted order.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

bool
well_known_port(int port, const std::string &protocol)
{
    if (port < 1024)
        return true;
    // Read once, at the first call with a port of 1024 or above; later edits to /etc/services are
    // not seen until the process restarts.
    static const std::vector<int> tcp = named_ports("tcp"), udp = named_ports("udp");
    // Anything but udp is looked up among the TCP ports, as the SQL's <> 'udp' branch does.
    const std::vector<int> &named = protocol == "udp" ? udp : tcp;
    return std::binary_search(named.begin(), named.end(), port);
}

int
service_port(int sport, int dport, const std::string &protocol)
{
    // For TCP, 51000 to 443 gives 443, as only that port is known; 443 and 80 are both known, so
    // the lower, 80, wins.
    bool s = well_known_port(sport, protocol), d = well_known_port(dport, protocol);
    if (s != d)
        return s ? sport : dport;
    return std::min(sport, dport);
}

flow_service
service_of(const std::string &protocol, int sport, int dport)
{
    if (protocol == "tcp" || protocol == "udp")
        return {service_port(sport, dport, protocol), -1};
    // The type sits in sport and the code in dport, so an echo request comes out as port 8, code
    // 0.
    if (protocol == "icmp" || protocol == "ipv6-icmp")
        return {sport, dport};
    return {};
}

std::string
service_sql()
{
    // Built at the first call and kept, so the services list is not walked again for each query.
    static const std::string sql = [] {
        auto list = [](const std::vector<int> &ports) {
            std::string s;
            // Ports below 1024 are left to the < 1024 test, which keeps the IN list short. An
            // empty list becomes -1, which matches no port, because IN () is not valid in every
            // engine.
            for (int p : ports)
                if (p >= 1024)
                    s += (s.empty() ? "" : ", ") + std::to_string(p);
            return s.empty() ? std::string("-1") : s;
        };
        std::string tcp = list(named_ports("tcp")), udp = list(named_ports("udp"));
        auto known = [&](const char *column) {
            return std::string("(") + column + " < 1024 OR (f.proto_name = 'udp' AND " + column + " IN (" +
                   udp + ")) OR (f.proto_name <> 'udp' AND " + column + " IN (" + tcp + ")))";
        };
        // Written as a CASE because the engines don't share a function for the lesser of two
        // values: PostgreSQL has LEAST, SQLite a two-argument min.
        std::string lower = "(CASE WHEN f.sport < f.dport THEN f.sport ELSE f.dport END)";
        // Each port looked up once a row.
        return "(CASE WHEN f.proto_name IN ('tcp', 'udp') THEN (CASE WHEN " + known("f.dport") +
               " THEN (CASE WHEN " + known("f.sport") + " THEN " + lower +
               " ELSE f.dport END) ELSE (CASE WHEN " + known("f.sport") + " THEN f.sport ELSE " + lower +
               " END) END) WHEN f.proto_name IN ('icmp', 'ipv6-icmp') THEN f.sport END)";
    }();
    return sql;
}

std::string
service_code_sql()
{
    // Without an ELSE the CASE yields NULL for other protocols, where service_of gives -1.
    return "(CASE WHEN f.proto_name IN ('icmp', 'ipv6-icmp') THEN f.dport END)";
}

std::string
service_name(int port, const std::string &protocol)
{
    // The lookup wants the port in network byte order. Its result lies in storage the next lookup
    // may overwrite, so the name is returned as a copy.
    servent *s = getservbyport(htons(std::uint16_t(port)), protocol.c_str());
    return s ? s->s_name : "";
}

bool
is_icmp(const std::string &protocol)
{
    return protocol == "icmp" || protocol == "ipv6-icmp" || protocol == "icmpv6" || protocol == "icmp6";
}

std::string
icmp_name(int type, int code, bool v6)
{
    std::string name;
    // The two tables differ in length and so in type; spans give both branches one type to loop
    // over.
    for (const auto &t :
         v6 ? std::span<const icmp_type>(icmp6_types) : std::span<const icmp_type>(icmp_types))
        if (t.type == type)
            name = t.name;
    if (name.empty())
        return "type " + std::to_string(type) + " code " + std::to_string(code);
    // The code's name replaces the type's: IPv6 type 1 code 4 is port-unreachable. A code past the
    // table falls through to the last line, so code 9 reads "unreachable code 9".
    if (v6 && type == 1 && code >= 0 && std::size_t(code) < icmp6_unreachable.size())
        return icmp6_unreachable[std::size_t(code)];
    if (!v6 && type == 3 && code >= 0 && std::size_t(code) < icmp_unreachable.size())
        return icmp_unreachable[std::size_t(code)];
    // Code 0 is left unsaid: IPv4 type 11 reads "time-exceeded" with code 0 and "time-exceeded
    // code 1" with code 1.
    return code == 0 ? name : name + " code " + std::to_string(code);
}
