object  bin/shmmgr
object  hello_peer
connect HelloPeer.RequestRegion.RequestInfo.S         SharedMemMgr.RequestRegion.RequestInfo.O
connect HelloPeer.RegisterRegion.SMMSharedMemRegion.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O
connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S  HelloPeer.ReceiveRegion.SMMSharedMemRegion.O
