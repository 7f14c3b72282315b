# The report redaction's rules as GNU sed -E commands: the reference that
# bench_redaction times our matcher against (same work, a different engine).
/^.{4097}/{
s/.*/<overlong line removed>/
b
}
s#^[[:space:]]*[0-9]([[:blank:]]+[0-9]){5}[[:space:]]*$#<pairing code removed>#
t
s#("([^"\\]*[_-])?(passphrase|password|passwd|pw|token|secret|key|lk|kid|code)"[[:space:]]*:[[:space:]]*)"([^"\\]|\\.)*"#\1"<redacted>"#gI
s#((^|[[:space:],?&])([[:alnum:]_-]+[_-])?(passphrase|password|passwd|pw|token|secret|key|lk|kid|code)[[:space:]]*[:=][[:space:]]*).*#\1<redacted>#I
s#https?://[^[:space:]"<>]+#<web URL removed>#gI
s#(rtmps?|srt|rist)://[^[:space:]"<>]+#<stream URL removed>#gI
s#([a-z][a-z0-9+.-]*://[^[:space:]"?<>]+)\?[^[:space:]"<>]*#\1#gI
s#[a-z]:[\/]+Users[\/][^\/"]+[\/]([^\/"<>|*?]*[\/])*([^\/"<>|*?]*)#\2#gI
s#\b[0-9a-f]{2}([:-][0-9a-f]{2}){5}\b#<mac removed>#gI
s#((srt|rist|rtmp|rtmps|udp|tcp)://[^[:space:]"?]+)\?[^[:space:]"]*#\1?<redacted>#gI
s#(passphrase|password|passwd|pw|token|secret|key|lk|mac|code)(["']?[[:space:]]*[:=][[:space:]]*["']?)[^"'&[:space:],}]+#\1\2<redacted>#gI
s#(X-QV-Token|Authorization)(:[[:space:]]*)[^[:space:]]+#\1\2<redacted>#gI
s#[0-9a-fA-F]{32,}#<hex redacted>#g
s#\b[0-9][[:blank:]]+[0-9][[:blank:]]+[0-9][[:blank:]]+[0-9][[:blank:]]+[0-9][[:blank:]]+[0-9]\b#<code redacted>#g
s#((capturing window|window not found|target is back)[^"]*")[^"]*(")#\1<title removed>\3#g
s#\b127\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\b#<loopback>#g
s#\b(10\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])|172\.(1[6-9]|2[0-9]|3[01])|192\.168)\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\b#<lan-ip>#g
s#\b169\.254\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\b#<link-local-ip>#g
s#\b100\.(6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\b#<tailscale-ip>#g
s#\b(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\.(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\b#<ip>#g
s#\b([0-9a-fA-F]{1,4}:){5,7}[0-9a-fA-F]{1,4}(%[[:alnum:]_]+)?\b#<ipv6>#g
s#(\b[0-9a-fA-F]{1,4}(:[0-9a-fA-F]{1,4})*)?::([0-9a-fA-F]{1,4}(:[0-9a-fA-F]{1,4})*)?(%[[:alnum:]_]+)?#<ipv6>#g
s#\bstudio-pc\b#<pc>#gI
s#([A-Za-z]:[\/]+Users[\/]+)[^\/"[:space:]]+#\1<user>#gI
s#/home/[^/"[:space:]]+#/home/<user>#g
s#(["']?(name|host|hostname|peer|pc|computer|rx_name|home_name|user)["']?[[:space:]]*[:=][[:space:]]*")([^"\\]|\\.)*"#\1<name>"#gI
s#(["']?(name|host|hostname|peer|pc|computer|rx_name|home_name|user)["']?[[:space:]]*[:=][[:space:]]*')[^']*'#\1<name>'#gI
s#(["']?(name|host|hostname|peer|pc|computer|rx_name|home_name|user)["']?[[:space:]]*[:=][[:space:]]*["']?)[^"'&[:space:],}]+#\1<name>#gI
s#(["'](title|window|game_title|game_window|source_window)["'][[:space:]]*:[[:space:]]*")([^"\\]|\\.)*"#\1<title removed>"#gI
s#"[^"]*:[^":]*:([A-Za-z0-9 _.-]+\.exe)"#"<title removed>:\1"#g
s#[^"[:space:]:<]*:[^"[:space:]:]*:([A-Za-z0-9 _.-]+\.exe)#<title removed>:\1#g
