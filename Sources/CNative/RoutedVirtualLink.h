#ifndef TOVEK_CNATIVE_ROUTED_VIRTUAL_LINK_H
#define TOVEK_CNATIVE_ROUTED_VIRTUAL_LINK_H

/* Whether the kernel calls an interface a virtual uplink: one that carries ordinary traffic onward through
 * another device (dial-up, an IP-in-IP, GRE or 6to4 tunnel, a bridge, a VLAN, a bond). Read in the network
 * namespace of the calling thread. Keeps no state; safe on any thread. */

#ifdef __cplusplus
extern "C" {
#endif

/* `name`: NUL-terminated interface name. 1 when the first link-layer entry of that name in the interface
 * address list has the hardware type of PPP (512) or of a tunnel (768 IP-in-IP, 769 IPv6-in-IPv6, 776 SIT,
 * 778 GRE, 823 IPv6 GRE), or has the Ethernet type and the driver's link kind "bridge", "vlan" or "bond";
 * 0 for any other entry; -1 when the list cannot be read, no such entry exists or the kind of an Ethernet
 * entry cannot be asked. */
int tv_routed_virtual_link(const char* name);

#ifdef __cplusplus
}
#endif

#endif
