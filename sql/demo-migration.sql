-- Demo data for the migrations, loaded by `scripts/mariadb.sh seed` (idempotent).
-- Operator users are the user-service stand-in's demo users (tools/devstack/demo_users.json,
-- app 7, channel 3):
--   10001  migrated partner leader 20001 (jinzhou); manages club 900001; his partner clubs
--          30001 and 30002 are not migrated yet
--   10002  migrated partner member 20002, not yet joined to any club of leader 20001
--   10003  not migrated; partner user 20003 (cards, diamonds, member of both clubs) is his
--   10004  not migrated; partner user 20006 (cards, diamonds) created the open clubs
--          30004 to 30007, whose members are 20002 (migrated as 10002), 20007 and 20008
--   10005  not migrated; partner user 20007 is his
-- Partner user 20004 is a member who has not migrated; 20005 a plain player with cards.
-- scripts/demo-tour.sh migrates 10004 and 10005.

INSERT IGNORE INTO procurat_region_jinzhou.`user`(user_id,username,avatarurl,diamond,roomcard,sex)
VALUES (20001,'老王','http://img.example/20001.png?v=3',300,120,1),
       (20002,'小李','http://img.example/20002.png',5,10,2),
       (20003,'小张','http://img.example/20003.png',80,45,1),
       (20004,'小赵','',0,3,2),
       (20005,'小钱','',12,60,1);

-- Tables without a natural unique key get a row only when it is missing.
INSERT INTO procurat_region_jinzhou.club(club_id,name,card,creater,status)
SELECT v.* FROM (
  SELECT 30001 AS club_id,'老王的牌友圈' AS name,50 AS card,20001 AS creater,0 AS status
  UNION ALL SELECT 30002,'周末局',20,20001,0
  UNION ALL SELECT 30003,'旧圈',10,20001,1) v
WHERE NOT EXISTS (SELECT 1 FROM procurat_region_jinzhou.club c WHERE c.club_id = v.club_id);

INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray)
SELECT v.* FROM (
  SELECT 20001 AS user_id,30001 AS club_id,100 AS identify,0 AS isGray
  UNION ALL SELECT 20002,30001,1,0
  UNION ALL SELECT 20003,30001,1,0
  UNION ALL SELECT 20004,30001,99,0
  UNION ALL SELECT 20001,30002,100,0
  UNION ALL SELECT 20003,30002,1,0) v
WHERE NOT EXISTS (SELECT 1 FROM procurat_region_jinzhou.club_member m
                  WHERE m.user_id = v.user_id AND m.club_id = v.club_id);

INSERT INTO procurat_ext.hld_realtion_member
  (app_id,channel_id,olduserid,userid,joinflag,channelname,username,avatarurl)
SELECT v.* FROM (
  SELECT 7 AS app_id,3 AS channel_id,20001 AS olduserid,10001 AS userid,1 AS joinflag,
         'jinzhou' AS channelname,'老王' AS username,'http://img.example/20001.png' AS avatarurl
  UNION ALL SELECT 7,3,20002,10002,1,'jinzhou','小李','http://img.example/20002.png') v
WHERE NOT EXISTS (SELECT 1 FROM procurat_ext.hld_realtion_member r
                  WHERE r.channelname = v.channelname AND r.olduserid = v.olduserid);

INSERT IGNORE INTO procurat_ext.hld_realtion_count(channelname,userid,synccount,syncedcount)
VALUES ('jinzhou',10001,2,0);

INSERT IGNORE INTO procurat_club.club_friends(id,name,manage_game_user_id,`union`)
VALUES (900001,'老王的亲友圈',10001,0);
INSERT IGNORE INTO procurat_club.club_member_friends(club_friends_id,game_user_id,`union`)
VALUES (900001,10001,0);

-- The guided tour's leader 20006 and his members.
INSERT IGNORE INTO procurat_region_jinzhou.`user`(user_id,username,avatarurl,diamond,roomcard,sex)
VALUES (20006,'老周','http://img.example/20006.png?v=1',40,100,1),
       (20007,'小孙','http://img.example/20007.png',8,30,2),
       (20008,'小吴','',0,2,1);

INSERT INTO procurat_region_jinzhou.club(club_id,name,card,creater,status)
SELECT v.* FROM (
  SELECT 30004 AS club_id,'老周的麻将馆' AS name,10 AS card,20006 AS creater,0 AS status
  UNION ALL SELECT 30005,'周五斗地主',5,20006,0
  UNION ALL SELECT 30006,'午后茶局',0,20006,0
  UNION ALL SELECT 30007,'夜猫子',0,20006,0) v
WHERE NOT EXISTS (SELECT 1 FROM procurat_region_jinzhou.club c WHERE c.club_id = v.club_id);

INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray)
SELECT v.* FROM (
  SELECT 20006 AS user_id,30004 AS club_id,100 AS identify,0 AS isGray
  UNION ALL SELECT 20002,30004,1,0
  UNION ALL SELECT 20007,30004,1,0
  UNION ALL SELECT 20006,30005,100,0
  UNION ALL SELECT 20007,30005,1,0
  UNION ALL SELECT 20008,30005,1,0
  UNION ALL SELECT 20006,30006,100,0
  UNION ALL SELECT 20006,30007,100,0) v
WHERE NOT EXISTS (SELECT 1 FROM procurat_region_jinzhou.club_member m
                  WHERE m.user_id = v.user_id AND m.club_id = v.club_id);
