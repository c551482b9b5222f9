object  bin/shmmgr
object  hello_peer
connect HelloPeer.Request.RequestInfo.S          SharedMemMgr.RequestRegion.RequestInfo.O
connect HelloPeer.Register.SMMSharedMemRegion.S  SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O
connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S HelloPeer.Receive.SMMSharedMemRegion.O
