function FindProxyForURL(url, host)
{
  return "PROXY 10.0.0.1:8080; PROXY p2:3128; DIRECT";
}
